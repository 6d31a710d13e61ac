// Test fixture for sessions: a temporary workspace, an agent made from inline HCL
// (models "openai/gpt-4o", "openai/gpt-4o-mini" and "anthropic/claude-test") whose
// providers point at the scripted provider server when a test starts it, and the
// test thread inside the runtime's context so construction runs its asynchronous
// steps. One test thread uses it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "runtime/runtime_context.hpp"
#include "session/agent.hpp"
#include "session/agent_session.hpp"
#include "support/scripted_provider.hpp"
#include "tools/temp_dir.hpp"

namespace uruz::testing {

class SessionFixture : public ::testing::Test {
 protected:
  // The configuration text; `extra` is appended at the top level.
  std::string config_hcl(const std::string& extra = "") {
    std::string url = provider_ ? provider_->url() : "http://127.0.0.1:9";
    return fmt::format(R"(
default_model = "openai/gpt-4o"
providers {{
  name = "openai"
  api_key = "sk-test"
  base_url = "{0}/v1"
  models {{
    id = "gpt-4o"
  }}
  models {{
    id = "gpt-4o-mini"
  }}
}}
providers {{
  name = "anthropic"
  api_key = "sk-ant-test"
  base_url = "{0}"
  models {{
    id = "claude-test"
  }}
}}
{1}
)",
                       url, extra);
  }

  // The scripted provider, started on first use (start it before making the agent).
  ScriptedProvider& provider() {
    if (!provider_) provider_.emplace();
    return *provider_;
  }

  AgentPtr make_agent(const std::string& extra = "") { return runtime::block_on(Agent::create(config_hcl(extra))); }

  AgentPtr agent() {
    if (!agent_) agent_ = make_agent();
    return agent_;
  }

  AgentSessionPtr open(SessionOptions options = {}) {
    return agent()->session_blocking(workspace.path().string(), std::move(options));
  }

  TempDir workspace;

 private:
  std::optional<ScriptedProvider> provider_;
  AgentPtr agent_;

 protected:
  runtime::EnterGuard entered_;
};

}  // namespace uruz::testing
