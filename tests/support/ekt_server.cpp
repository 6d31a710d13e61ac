/*
 * Turns the fixture's calls into JSON commands that go through ServerProcess::command(), which
 * blocks until the child has answered. events() is a filter over messages(), and wait_for_events()
 * polls events(), so each poll fetches the whole message list again.
 */
#include "support/ekt_server.hpp"

namespace uruz::testing {

EktServer::EktServer(Tls tls)
    : ServerProcess("ekt_server.py",
                    tls == Tls::SelfSigned ? std::vector<std::string>{"--tls"} : std::vector<std::string>{}) {}

std::string EktServer::ws_endpoint(std::string_view tail) const {
  return "ws://127.0.0.1:" + std::to_string(port()) + "/ws" + std::string(tail);
}

std::vector<std::string> EktServer::stdio_args() const {
  return {script_path("ekt_server.py"), "--stdio", url("/stdio")};
}

void EktServer::script(const std::string& event_type, const Json& answers) {
  // The command carries an array in either case: a lone {"a":1} is sent as [{"a":1}].
  command(Json{{"cmd", "script"},
               {"event_type", event_type},
               {"answers", answers.is_array() ? answers : Json::array({answers})}});
}

Json EktServer::messages() { return command(Json{{"cmd", "messages"}})["messages"]; }

Json EktServer::events() {
  Json out = Json::array();
  for (const Json& m : messages()) {
    const Json& message = m["message"];
    // A message can be null, so is_object() is tested before the method is looked up.
    if (message.is_object() && message.value("method", "") == "ekt/event") out.push_back(message["params"]);
  }
  return out;
}

void EktServer::reset() { command(Json{{"cmd", "reset"}}); }

Json EktServer::wait_for_events(const std::function<bool(const Json&)>& ready, std::chrono::seconds limit) {
  return wait_until([this] { return events(); }, ready, limit);
}

}  // namespace uruz::testing
