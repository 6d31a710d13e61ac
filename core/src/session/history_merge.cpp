/*
 * Repairs the tool-call pairing of a message list and joins a run's messages with a history that
 * may have moved on. The repair walks the messages once and builds a new list, keeping the calls
 * of the latest assistant message open until a message with other content, the next assistant
 * message or the end closes them. The merge is index arithmetic on start_len, the length both
 * lists shared when the run began.
 */
#include "session/history_merge.hpp"

#include <iterator>
#include <unordered_map>

namespace uruz {

PairingRepair pair_tool_calls(std::vector<Message>& messages, std::string_view reason) {
  PairingRepair repair;
  std::vector<Message> out;
  out.reserve(messages.size());
  // The calls of the last answer, in order, and for each of their ids how many
  // calls have it and how many of those are answered (the k-th result with an id
  // answers the k-th call with it).
  struct Open {
    size_t calls = 0;
    size_t answered = 0;
  };
  std::vector<std::string> calls;
  std::unordered_map<std::string, Open> open;
  // Counts answered down in call order, so the earliest calls with an id use up its results. With
  // calls a, a and one result for a, the first is skipped and the second gets the error result.
  auto close_open = [&] {
    for (const auto& id : calls) {
      Open& left = open[id];
      if (left.answered > 0) {
        --left.answered;
        continue;
      }
      out.push_back(Message::tool_result(id, std::string(reason), true));
      ++repair.closed;
    }
    calls.clear();
    open.clear();
  };
  for (auto& message : messages) {
    if (message.role == "assistant") {
      close_open();
      for (const auto& block : message.content)
        if (const auto* use = block.as<ContentBlock::ToolUse>()) {
          calls.push_back(use->id);
          ++open[use->id].calls;
        }
      out.push_back(std::move(message));
      continue;
    }
    bool results = false;
    // A message that arrives empty counts as other content: it closes the open calls and is kept,
    // unlike one emptied by dropping its results below.
    bool other = message.content.empty();
    for (const auto& block : message.content) {
      if (block.as<ContentBlock::ToolResult>()) results = true;
      else other = true;
    }
    if (results) {
      std::vector<ContentBlock> kept;
      kept.reserve(message.content.size());
      for (auto& block : message.content) {
        const auto* result = block.as<ContentBlock::ToolResult>();
        if (result) {
          auto found = open.find(result->tool_use_id);
          if (found == open.end() || found->second.answered == found->second.calls) {
            ++repair.dropped;
            continue;
          }
          ++found->second.answered;
        }
        kept.push_back(std::move(block));
      }
      message.content = std::move(kept);
    }
    // A message of its own content ends the answer's results.
    if (other) close_open();
    if (!message.content.empty() || !results) out.push_back(std::move(message));
  }
  close_open();
  messages = std::move(out);
  return repair;
}

std::vector<Message> merge_run_messages(std::vector<Message> current, size_t start_len,
                                        std::vector<Message> run_messages, bool compacted) {
  if (compacted) {
    // The history may have become shorter than start_len, and an iterator past its end would be
    // undefined. With start_len 4, 6 current messages and 2 compacted ones, the result is those 2
    // plus the last 2 of current.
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
