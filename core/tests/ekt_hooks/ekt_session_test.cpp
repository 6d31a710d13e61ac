// A session whose hook points go to the scripted EKT hook server, its model the
// scripted provider, both on 127.0.0.1.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../session/exec_fixture.hpp"
#include "../session/session_fixture.hpp"
#include "ekt/transport/transport_layer.hpp"
#include "ekt_hooks/executor/ekt_hook_executor.hpp"
#include "support/ekt_server.hpp"

namespace uruz::testing {
namespace {

class EktSessionTest : public SessionFixture {
 protected:
  AgentSessionPtr open_guarded() {
    provider();
    executor = runtime::block_on(
        EktHookExecutor::connect(ekt::Transport{ekt::Transport::Http{hooks.endpoint(), std::nullopt}}));
    return open(SessionOptions().with_hook_executor(executor).with_permissive_policy());
  }

  // The content of the tool message a model request carried for `call_id`.
  static std::string tool_answer(const Json& request, const std::string& call_id) {
    for (const Json& m : request_messages(request))
      if (m.value("tool_call_id", "") == call_id) return m["content"].get<std::string>();
    return "<no answer to " + call_id + ">";
  }

  // The pre_action events the hook server saw, in order.
  std::vector<Json> pre_actions() {
    std::vector<Json> out;
    for (const Json& e : hooks.events())
      if (e["event_type"] == "pre_action") out.push_back(e["payload"]);
    return out;
  }

  EktServer hooks;
  std::shared_ptr<EktHookExecutor> executor;
};

TEST_F(EktSessionTest, TheServersVerdictsReachTheRun) {
  AgentSessionPtr session = open_guarded();
  const Json hi = {{"command", "echo hi"}};
  struct Case {
    Json answer;              // to the pre_action of bash
    std::string answer_text;  // the start of what the model is told the call gave
  };
  const std::vector<Case> cases = {
      {{{"decision", {{"decision", "block"}, {"reason", "no shell here"}}}},
       "Tool 'bash' blocked by hook: no shell here"},
      // A tool call keeps the arguments the model gave: a changed payload is not
      // taken, and a request to retry changes nothing; the call runs at once.
      {{{"decision", {{"decision", "modify"}, {"modified_payload", {{"command", "echo changed"}}}}}}, "hi"},
      {{{"decision", {{"decision", "defer"}, {"retry_after_ms", 200}, {"reason", "busy"}}}}, "hi"},
      {{{"decision", {{"decision", "allow"}}}}, "hi"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    hooks.reset();
    provider().reset();
    Json answer = c.answer;
    answer["match"] = {{"tool", "bash"}};
    hooks.script("pre_action", answer);
    const std::string call = "call_" + std::to_string(i);
    provider().script(Json::array({tool_reply(call, "bash", hi), text_reply("done")}));
    AgentResult result = runtime::block_on(session->send("run it"));
    EXPECT_EQ(result.text, "done");
    const Json requests = provider().requests();
    ASSERT_EQ(requests.size(), 2u) << to_text(c.answer);
    const std::string told = tool_answer(requests[1], call);
    EXPECT_EQ(told.substr(0, c.answer_text.size()), c.answer_text) << to_text(c.answer) << " -> " << told;
    const std::vector<Json> seen = pre_actions();
    ASSERT_EQ(seen.size(), 1u) << to_text(c.answer);
    EXPECT_EQ(seen[0]["tool"], "bash");
    EXPECT_EQ(seen[0]["arguments"], hi);
    EXPECT_EQ(seen[0]["working_directory"], workspace.path().string());
  }
}

// A changed prompt becomes the run's prompt, the one later hook points report; the
// user message keeps the caller's words.
TEST_F(EktSessionTest, APromptChangedByTheServerBecomesTheRunsPrompt) {
  AgentSessionPtr session = open_guarded();
  hooks.script("pre_prompt",
               Json{{"match", {{"prompt", "say hi"}}},
                    {"decision", {{"decision", "modify"}, {"modified_payload", {{"prompt", "say hello"}}}}}});
  provider().script(Json::array({text_reply("hello")}));
  runtime::block_on(session->send("say hi"));
  const Json requests = provider().requests();
  ASSERT_EQ(requests.size(), 1u);
  const Json messages = request_messages(requests[0]);
  EXPECT_EQ(messages.back()["role"], "user");
  EXPECT_EQ(messages.back()["content"], "say hi");
  // The prompt hook and then the generation hook asked; the answer went out as a
  // notification.
  const Json events = hooks.wait_for_events([](const Json& e) {
    for (const Json& x : e)
      if (x["event_type"] == "post_action") return true;
    return false;
  });
  std::vector<std::string> prompts;
  for (const Json& e : events)
    if (e["event_type"] == "pre_prompt") prompts.push_back(e["payload"]["prompt"].get<std::string>());
  EXPECT_EQ(prompts, (std::vector<std::string>{"say hi", "say hello"}));
}

}  // namespace
}  // namespace uruz::testing
