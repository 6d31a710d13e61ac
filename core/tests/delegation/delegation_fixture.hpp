// Test fixture for the delegation tools: sessions of a real agent whose model is
// the scripted provider server, a directory of agent definitions, a sandbox that
// records its commands, and helpers to read the runs' events and requests. One
// test thread uses it.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "../session/exec_fixture.hpp"
#include "../session/session_fixture.hpp"
#include "permissions/policy.hpp"
#include "tools/registry.hpp"
#include "tools/sandbox.hpp"

namespace uruz::testing {

// Runs every command "inside": answers "sandboxed: {command}" and keeps the commands.
class RecordingSandbox final : public BashSandbox {
 public:
  asio::awaitable<SandboxOutput> exec_command(std::string command, std::string) override {
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(command);
    }
    co_return SandboxOutput{"sandboxed: " + command, "", 0};
  }
  std::vector<std::string> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
};

// A streamed answer that never ends: a text fragment again and again until the
// client goes away.
inline Json endless_text() {
  return Json{{"headers", {{"Content-Type", "text/event-stream"}}},
              {"endless",
               {{"chunk", "data: {\"id\":\"c\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"x\"}}]}\n\n"},
                {"delay_ms", 50}}}};
}

class DelegationFixture : public SessionFixture {
 protected:
  void SetUp() override {
    provider();
    agents.write("quick.md", "---\nname: quick\ndescription: Two rounds\nmax_steps: 2\n---\nYou are quick.\n");
    agents.write("bare.md", "---\nname: bare\ndescription: No limit of its own\n---\nYou are bare.\n");
    agents.write("nobash.md",
                 "---\nname: nobash\ndescription: No shell\npermissions:\n  deny:\n    - bash\n---\nNo shell.\n");
  }

  // A session whose options name the agent directory; unless they say otherwise,
  // its checker allows every call.
  AgentSessionPtr session(SessionOptions options = {}) {
    options.agent_dirs.push_back(agents.path().string());
    if (!options.permission_checker)
      options.permission_checker = std::make_shared<PermissionPolicy>(PermissionPolicy::permissive());
    return open(std::move(options));
  }

  static std::vector<AgentEvent> drain(PromptStream stream) { return ExecFixture::drain(std::move(stream)); }

  // The request bodies the provider received, in order.
  std::vector<Json> bodies() {
    std::vector<Json> out;
    for (const auto& r : provider().requests()) out.push_back(Json::parse(r["body"].get<std::string>()));
    return out;
  }

  static std::vector<std::string> tool_names(const Json& body) {
    std::vector<std::string> names;
    for (const auto& t : body.value("tools", Json::array())) names.push_back(t["function"]["name"].get<std::string>());
    return names;
  }
  static bool has(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  }
  // The content of the last message of a request: the tool result it answers.
  static std::string last_content(const Json& body) { return body["messages"].back()["content"].get<std::string>(); }

  TempDir agents;
};

}  // namespace uruz::testing
