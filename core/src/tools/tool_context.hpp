// What a tool sees of the session it runs for. A plain value, copied for each call;
// a copy shares every handle it holds. Tools only read it, so copies may be used
// from any thread. The settings records of the research and parsing tools are
// opaque here: their subsystems define them, the tool framework only carries them.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "json/json.hpp"
#include "process/env_map.hpp"
#include "runtime/channel.hpp"
#include "tools/sandbox.hpp"

namespace uruz {

namespace runtime {
template <class T>
class BroadcastSender;
}

struct AgentEvent;
struct SearchConfig;
struct AgenticSearchConfig;
struct AgenticParseConfig;
struct DefaultParserConfig;
class DocumentParserRegistry;

// One piece of a running tool's output: the bash tool sends each line plus "\n".
struct ToolStreamEvent {
  std::string text;
};

// Asked before each call a tool makes on the model's behalf (the batch tool's inner
// calls): the agent loop's permission, hook and confirmation chain. Throws an Error
// whose message is the refusal.
using InnerCallAuthorizer = std::function<asio::awaitable<void>(std::string name, Json args)>;
using AgentEventSender = runtime::BroadcastSender<AgentEvent>;

struct ToolContext {
  // Made canonical when possible; kept exactly as given otherwise (it need not exist).
  explicit ToolContext(std::filesystem::path workspace);

  // The session's workspace directory; file tools resolve paths against it.
  std::filesystem::path workspace;
  // The session on whose behalf the tools run; sub-agent runs set it.
  std::optional<std::string> session_id;
  // The session's event stream, shared by every copy of the context.
  std::shared_ptr<AgentEventSender> agent_event_tx;
  // Streams a running tool's output; set per streamed call (capacity 64); a tool
  // waits when it is full.
  std::optional<runtime::Sender<ToolStreamEvent>> stream_tx;
  std::shared_ptr<const SearchConfig> search_config;
  std::shared_ptr<const AgenticSearchConfig> agentic_search_config;
  std::shared_ptr<const AgenticParseConfig> agentic_parse_config;
  std::shared_ptr<const DefaultParserConfig> default_parser_config;
  std::shared_ptr<const DocumentParserRegistry> document_parsers;
  // When present, bash runs its commands through it.
  BashSandboxPtr sandbox;
  // Extra environment variables for commands the bash tool starts locally.
  std::shared_ptr<const EnvMap> command_env;
  // Supplied by the agent loop for calls made inside a tool; none: the executor's
  // guard alone decides.
  std::shared_ptr<const InnerCallAuthorizer> inner_call_authorizer;

  // This context with `agent_event_tx` set (the sender held before is released).
  ToolContext with_agent_event_tx(std::shared_ptr<AgentEventSender> sender) &&;

  // The path rules against this context's workspace; a refusal is an Error whose
  // message is the rule's failure text.
  std::filesystem::path resolve_path(const std::string& path) const;
  std::filesystem::path resolve_path_for_write(const std::string& path) const;
};

}  // namespace uruz
