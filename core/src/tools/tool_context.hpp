// What a tool sees of the call it runs for: the session's workspace, the session
// it acts for, the senders of the session's events and of the call's output, and
// the checks of the calls the tool makes itself and of the paths it opens. A plain
// value, copied for each call; a copy shares every handle it holds. Tools only read
// it, so copies may be used from any thread. What a tool needs beyond the call (a sandbox, settings, clients)
// it is given when it is registered (tools/tool_services.hpp).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "json/json.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace uruz {

namespace runtime {
template <class T>
class BroadcastSender;
}

// The agent loop's event record: the tools only carry its sender (and hand it on).
struct AgentEvent;
// The agent loop's guard rails of a run: the tools only hand them on.
struct ToolCallGuards;
// The permission rules a file tool's opened path is judged by (tools/path_permissions.hpp).
struct OpenedPathRules;

// One piece of a running tool's output: the bash tool sends the lines it read at
// once, each with its "\n", and a long line in pieces (process/process.hpp).
struct ToolStreamEvent {
  std::string text;
};

// Asked before each call a tool makes on the model's behalf (the batch tool's inner
// calls): the agent loop's permission, hook and confirmation chain. Throws an Error
// whose message is the refusal.
using InnerCallAuthorizer = std::function<asio::awaitable<void>(std::string name, Json args)>;
using AgentEventSender = runtime::BroadcastSender<AgentEvent>;

// `workspace` made absolute against the current directory and lexically normal,
// without a trailing "/"; its links are not followed.
std::filesystem::path workspace_as_given(const std::filesystem::path& workspace);

struct ToolContext {
  // Made canonical when possible; kept exactly as given otherwise (it need not exist).
  // `given_workspace` is `workspace` as given.
  explicit ToolContext(const std::filesystem::path& workspace);

  // The session's workspace directory; file tools resolve paths against it.
  std::filesystem::path workspace;
  // The workspace as the session was given it: absolute and lexically normal, its
  // links not followed (`workspace_as_given`). Hook path patterns may name the
  // workspace by it.
  std::filesystem::path given_workspace;
  // The session on whose behalf the tools run; sub-agent runs set it.
  std::optional<std::string> session_id;
  // The session's event stream, shared by every copy of the context.
  std::shared_ptr<AgentEventSender> agent_event_tx;
  // Supplied by the agent loop for one call of a run with an event stream: the
  // run's own channel, in which what a tool sends comes before the call's end. Only
  // for sends made while the call lasts (holding it keeps the run's stream open).
  std::shared_ptr<runtime::Sender<AgentEvent>> run_event_tx;
  // Streams a running tool's output; set per streamed call (capacity 64); a tool
  // waits when it is full.
  std::optional<runtime::Sender<ToolStreamEvent>> stream_tx;
  // Supplied by the agent loop for calls made inside a tool; none: the executor's
  // guard alone decides.
  std::shared_ptr<const InnerCallAuthorizer> inner_call_authorizer;
  // Supplied by the agent loop: the guard rails of the calling run, for a tool that
  // starts a run of its own (a sub-agent, a skill), which must obey them too. For
  // the host's own call, the session's.
  std::shared_ptr<const ToolCallGuards> caller_guards;
  // Supplied by the agent loop (and the executor's guard): the permission rules a
  // file tool asks again about the path its opened descriptor names; none: nothing
  // is asked.
  std::shared_ptr<const OpenedPathRules> opened_path_rules;

  // This context with `agent_event_tx` set (the sender held before is released).
  ToolContext with_agent_event_tx(std::shared_ptr<AgentEventSender> sender) &&;

  // The path rules against this context's workspace; a refusal is an Error whose
  // message is the rule's failure text.
  std::filesystem::path resolve_path(const std::string& path) const;
  std::filesystem::path resolve_path_for_write(const std::string& path) const;
};

}  // namespace uruz
