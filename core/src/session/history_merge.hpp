// How the messages of a finished run enter a session's history. Runs work on a
// copy of the history; when a run ends, the history may have changed meanwhile
// (another prompt finished first, a command cleared it), so the run adds what it
// added instead of putting its copy back. Plain functions over message lists.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "llm/message.hpp"

namespace uruz {

// What pair_tool_calls changed.
struct PairingRepair {
  size_t closed = 0;   // calls given an error result
  size_t dropped = 0;  // results left out
  bool any() const { return closed + dropped > 0; }
};

// Makes the tool calls and results of a conversation pair up, so that it is a
// request providers accept. The results of an answer's calls are those in the
// messages right after it, up to the first message holding anything else (that
// message's own results count too); where calls of an answer share an id, the k-th
// result with it answers the k-th call. A call without a result there gets an
// error result carrying `reason`, put after the results found and before that
// message. A result that answers no open call of the answer before it (no call has
// its id, every call with it is answered already, or its answer lies further back)
// is left out, and a message left without blocks goes with it.
PairingRepair pair_tool_calls(std::vector<Message>& messages, std::string_view reason);

// The reason given, in a request, to a call that the history it was made from (one
// given with a prompt, or the session's own as it was stored) holds no result for.
inline constexpr std::string_view kUnpairedCallReason =
    "Tool call was not completed: the conversation holds no result for it.";

// The history after a run that started from the first `start_len` messages of
// `current` as they were then and ended with `run_messages`:
// - the run did not compact: `current` followed by what the run added after its
//   first `start_len` messages;
// - it compacted (its list replaces the conversation it started from): the run's
//   messages followed by what `current` gained beyond `start_len` meanwhile.
std::vector<Message> merge_run_messages(std::vector<Message> current, size_t start_len,
                                        std::vector<Message> run_messages, bool compacted);

}  // namespace uruz
