#include "support/scripted_provider.hpp"

namespace uruz::testing {

void ScriptedProvider::script(const Json& replies) {
  command(Json{{"cmd", "script"}, {"replies", replies.is_array() ? replies : Json::array({replies})}});
}

Json ScriptedProvider::requests() { return command(Json{{"cmd", "requests"}})["requests"]; }

void ScriptedProvider::reset() { command(Json{{"cmd", "reset"}}); }

Json ScriptedProvider::wait_for_requests(const std::function<bool(const Json&)>& ready, std::chrono::seconds limit) {
  return wait_until([this] { return requests(); }, ready, limit);
}

}  // namespace uruz::testing
