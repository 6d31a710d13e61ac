#include "session/history_merge.hpp"

#include <iterator>
#include <set>

namespace uruz {

void close_dangling_tool_calls(std::vector<Message>& messages, const std::string& reason) {
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].role != "assistant") continue;
    std::vector<std::string> calls;
    for (const auto& block : messages[i].content)
      if (const auto* use = block.as<ContentBlock::ToolUse>()) calls.push_back(use->id);
    if (calls.empty()) continue;
    size_t end = i + 1;
    std::set<std::string> answered;
    for (; end < messages.size() && messages[end].role != "assistant"; ++end)
      for (const auto& block : messages[end].content)
        if (const auto* result = block.as<ContentBlock::ToolResult>()) answered.insert(result->tool_use_id);
    // Results follow their calls directly; the missing ones go after the last
    // result message, before any plain user text that came later.
    size_t at = i + 1;
    while (at < end && !messages[at].content.empty() && messages[at].content.front().as<ContentBlock::ToolResult>())
      ++at;
    std::vector<Message> missing;
    for (const auto& id : calls)
      if (!answered.count(id)) missing.push_back(Message::tool_result(id, reason, true));
    if (missing.empty()) continue;
    messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(missing.begin()),
                    std::make_move_iterator(missing.end()));
    i = at + missing.size() - 1;
  }
}

std::vector<Message> merge_run_messages(std::vector<Message> current, size_t start_len,
                                        std::vector<Message> run_messages, bool compacted) {
  if (compacted) {
    if (current.size() > start_len)
      run_messages.insert(run_messages.end(),
                          std::make_move_iterator(current.begin() + static_cast<std::ptrdiff_t>(start_len)),
                          std::make_move_iterator(current.end()));
    return run_messages;
  }
  if (run_messages.size() > start_len)
    current.insert(current.end(),
                   std::make_move_iterator(run_messages.begin() + static_cast<std::ptrdiff_t>(start_len)),
                   std::make_move_iterator(run_messages.end()));
  return current;
}

}  // namespace uruz
