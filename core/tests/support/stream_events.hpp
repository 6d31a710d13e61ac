// Test helper: stream events as short comparable texts ("text:Hel", "start:id/name",
// "input:{...}", "done:<message> usage=<usage> stop=<reason>"), and draining a
// receiver into a list.
#pragma once

#include <string>
#include <vector>

#include "llm/client.hpp"

namespace uruz::testing {

std::string describe(const StreamEvent& event);
std::vector<std::string> describe(const std::vector<StreamEvent>& events);
// Reads until the channel closes (on the runtime, from a test thread).
std::vector<StreamEvent> drain(runtime::Receiver<StreamEvent> rx);

}  // namespace uruz::testing
