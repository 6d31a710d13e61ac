// Keeping a conversation inside the model's context window: pruning old tool
// outputs, and summarising the middle of a long conversation with the model. The
// cut never separates a tool call from its result.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/json.hpp"
#include "llm/message.hpp"
#include "runtime/runtime.hpp"

namespace uruz {

class LlmClient;

inline constexpr size_t kCompactionThreshold = 30;
inline constexpr size_t kCompactionKeepHead = 2;
inline constexpr size_t kCompactionKeepTail = 20;

// A pruned copy of the messages, or nothing when pruning is not worth it.
std::optional<std::vector<Message>> prune_tool_outputs(const std::vector<Message>& messages);

// A compacted conversation, or nothing when it is short enough. Throws Error when
// the summary cannot be made.
asio::awaitable<std::optional<std::vector<Message>>> compact_messages(std::string session_id,
                                                                      std::vector<Message> messages,
                                                                      std::shared_ptr<LlmClient> llm);

// The summary request sent to the model, with "{conversation}" to fill.
const std::string& compaction_template();

// A JSON value on one short line: at most 180 bytes, then "...".
std::string compact_json_value(const Json& value);

}  // namespace uruz
