// How the messages of a finished run enter a session's history. Runs work on a
// copy of the history; when a run ends, the history may have changed meanwhile
// (another prompt finished first, a command cleared it), so the run adds what it
// added instead of putting its copy back. Plain functions over message lists.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "llm/message.hpp"

namespace uruz {

// Gives every tool call that has no result an error result, so the conversation is
// a valid request again. A result is looked for after the call, before the next
// assistant message; the missing ones are put right after the results found.
void close_dangling_tool_calls(std::vector<Message>& messages, const std::string& reason);

// The history after a run that started from the first `start_len` messages of
// `current` as they were then and ended with `run_messages`:
// - the run did not compact: `current` followed by what the run added after its
//   first `start_len` messages;
// - it compacted (its list replaces the conversation it started from): the run's
//   messages followed by what `current` gained beyond `start_len` meanwhile.
std::vector<Message> merge_run_messages(std::vector<Message> current, size_t start_len,
                                        std::vector<Message> run_messages, bool compacted);

}  // namespace uruz
