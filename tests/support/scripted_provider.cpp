/*
 * Drives the provider child by JSON commands and makes its list of refused requests part of the
 * test's result. The destructor asks for that list while the child still runs, since its body
 * comes before ~ServerProcess(), which closes the pipes. reset() leaves invalid_allowed_ as it is.
 */
#include "support/scripted_provider.hpp"

#include <gtest/gtest.h>

namespace uruz::testing {

void ScriptedProvider::script(const Json& replies) {
  command(Json{{"cmd", "script"}, {"replies", replies.is_array() ? replies : Json::array({replies})}});
}

Json ScriptedProvider::requests() { return command(Json{{"cmd", "requests"}})["requests"]; }

void ScriptedProvider::reset() { command(Json{{"cmd", "reset"}}); }

void ScriptedProvider::allow_invalid_requests() {
  // The flag is set after the command, so if that throws, the destructor still checks.
  command(Json{{"cmd", "check_requests"}, {"on", false}});
  invalid_allowed_ = true;
}

Json ScriptedProvider::violations() { return command(Json{{"cmd", "violations"}})["violations"]; }

ScriptedProvider::~ScriptedProvider() {
  if (invalid_allowed_) return;
  try {
    Json found = violations();
    if (!found.empty())
      ADD_FAILURE() << "the scripted provider received requests a provider would refuse: " << found.dump();
  } catch (const std::exception& e) {
    // An exception leaving a destructor would terminate the whole test program, so it becomes a
    // test failure.
    ADD_FAILURE() << "the scripted provider could not be asked for invalid requests: " << e.what();
  }
}

Json ScriptedProvider::wait_for_requests(const std::function<bool(const Json&)>& ready, std::chrono::seconds limit) {
  return wait_until([this] { return requests(); }, ready, limit);
}

}  // namespace uruz::testing
