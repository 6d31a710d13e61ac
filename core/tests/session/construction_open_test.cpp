// Opening sessions with model overrides and agent definitions, and resuming them
// from a store.
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "error.hpp"
#include "llm/client.hpp"
#include "log.hpp"
#include "permissions/policy.hpp"
#include "session/session_fixture.hpp"
#include "session/session_options.hpp"
#include "skills/skill_registry.hpp"
#include "store/memory_session_store.hpp"
#include "store/session_data.hpp"
#include "subagent/agent_definition.hpp"

namespace uruz {
namespace {

using testing::SessionFixture;

// Runs the callback and hands back the CodeError it throws, by value so that it outlives the
// handler. An exception of another type passes through and fails the test. When nothing is thrown
// the test is marked failed but goes on, with a placeholder error of kind Internal; a later check
// for that kind would pass on the placeholder, so the recorded failure is what counts.
CodeError session_error(const std::function<void()>& open) {
  try {
    open();
  } catch (const CodeError& error) {
    return error;
  }
  ADD_FAILURE() << "no error";
  return CodeError::internal(Error("none"));
}

Json openai_reply(const std::string& text) { return Json{{"openai", {{"text", text}}}}; }

// The body of the one request the session's client sends.
Json request_of(SessionFixture& fixture, testing::ScriptedProvider& server, const AgentSessionPtr& session) {
  // Reset before scripting, so that the count checked below covers this call and nothing sent
  // earlier in the test.
  server.reset();
  server.script(openai_reply("ok"));
  std::vector<Message> messages{Message::user("hi")};
  // Calls the session's client directly instead of running a turn of the session, so one scripted
  // reply is enough and the body shows the client's own settings.
  runtime::block_on(session->llm_client()->complete(messages, std::nullopt, {}));
  Json requests = server.requests();
  EXPECT_EQ(requests.size(), 1u);
  (void)fixture;
  // The recorded body is a string holding JSON, hence the second parse. With no request recorded a
  // null value is returned, because back() on an empty array is undefined; the caller's
  // comparisons then fail in the ordinary way.
  return requests.empty() ? Json() : Json::parse(requests.back()["body"].get<std::string>());
}

class SessionOpening : public SessionFixture {};

// The cases separate a malformed name from an unknown one. Without a slash the format is refused.
// With one, the text before the first slash is the provider and all the rest is the model:
// "openai/gpt-4o/mini" gives provider "openai" and model "gpt-4o/mini", and "/gpt-4o" gives an
// empty provider, which fails at the lookup and not at the format check.
TEST_F(SessionOpening, RefusesModelOverridesThatAreNotConfigured) {
  struct Case {
    std::string model;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"gpt-4o", "model format must be 'provider/model' (e.g., 'openai/gpt-4o')"},
      {"/gpt-4o", "provider '' or model 'gpt-4o' not found in config"},
      {"openai/gpt-5", "provider 'openai' or model 'gpt-5' not found in config"},
      {"openai/gpt-4o/mini", "provider 'openai' or model 'gpt-4o/mini' not found in config"},
  };
  for (const auto& c : cases) {
    // The options are moved into the opening, so each case builds its own.
    SessionOptions options;
    options.model = c.model;
    CodeError error = session_error([&] { open(std::move(options)); });
    EXPECT_EQ(error.kind(), CodeError::Kind::Internal) << c.model;
    EXPECT_STREQ(error.what(), c.text.c_str()) << c.model;
  }
}

TEST_F(SessionOpening, BuildsAClientOfItsOwnForAModelOverride) {
  auto& server = provider();
  SessionOptions options;
  options.model = "openai/gpt-4o-mini";
  options.temperature = 0.25f;
  auto session = open(std::move(options));
  EXPECT_EQ(session->model_name(), "openai/gpt-4o-mini");
  // A different client object shows that the override does not alter the agent's client, which
  // other sessions use.
  EXPECT_NE(session->llm_client(), agent()->llm_client());
  Json body = request_of(*this, server, session);
  // The provider prefix picks the client and is left out of the request: "openai/gpt-4o-mini" is
  // sent as "gpt-4o-mini".
  EXPECT_EQ(body["model"], "gpt-4o-mini");
  EXPECT_FLOAT_EQ(body["temperature"].get<float>(), 0.25f);
}

TEST_F(SessionOpening, IgnoresTemperatureWithoutAModelOverride) {
  auto& server = provider();
  // The capture has to exist before the session is opened, since the warning is logged during the
  // opening.
  log::LogCapture capture;
  SessionOptions options;
  options.temperature = 0.25f;
  auto session = open(std::move(options));
  EXPECT_TRUE(capture.contains(log::Level::Warn,
                               "temperature/thinking_budget set without model override — these will be ignored. "
                               "Use with_model() to apply LLM parameter overrides."));
  EXPECT_EQ(session->llm_client(), agent()->llm_client());
  EXPECT_EQ(session->model_name(), "openai/gpt-4o");
  Json body = request_of(*this, server, session);
  EXPECT_EQ(body["model"], "gpt-4o");
  // A body without a temperature passes, and so does one with another value; what must not appear
  // is the 0.25 from the options.
  EXPECT_FALSE(body.contains("temperature") && body["temperature"] == 0.25f);
}

// Opens twice with the same definition: first with no options, where its step limit, model, prompt
// and deny rule all reach the session, then with options that set the same four things. Each value
// set by the caller replaces the definition's value whole; prompts and permission rules are not
// merged.
TEST_F(SessionOpening, LaysAnAgentDefinitionUnderTheOptions) {
  AgentDefinition reviewer = AgentDefinition::make("reviewer", "Reviews");
  reviewer.max_steps = 4;
  // No provider is named here, yet the session must report the full "anthropic/claude-test", so
  // the provider is filled in while the model is resolved.
  reviewer.model = AgentModelConfig{"claude-test", std::nullopt};
  reviewer.prompt = "You review.";
  reviewer.permissions.deny.emplace_back("bash");

  auto session = agent()->session_for_agent_blocking(workspace.path().string(), reviewer);
  EXPECT_EQ(session->parts().config.max_tool_rounds, 4u);
  EXPECT_EQ(session->model_name(), "anthropic/claude-test");
  // The definition's prompt, then the skills listing of the agent's built-in skills.
  const std::string listing = agent()->skill_registry()->to_system_prompt();
  EXPECT_EQ(session->parts().config.prompt_slots.extra, "You review.\n\n" + listing);
  ASSERT_TRUE(session->parts().config.permission_checker);
  EXPECT_EQ(session->parts().config.permission_checker->check("bash", Json::object()), PermissionDecision::Deny);

  // What the caller set wins.
  SessionOptions options = SessionOptions{}.with_permissive_policy();
  options.max_tool_rounds = 30;
  options.model = "openai/gpt-4o-mini";
  SystemPromptSlots slots;
  slots.extra = "Mine.";
  options.prompt_slots = slots;
  auto mine = agent()->session_for_agent_blocking(workspace.path().string(), reviewer, std::move(options));
  EXPECT_EQ(mine->parts().config.max_tool_rounds, 30u);
  EXPECT_EQ(mine->model_name(), "openai/gpt-4o-mini");
  EXPECT_EQ(mine->parts().config.prompt_slots.extra, "Mine.\n\n" + listing);
  EXPECT_EQ(mine->parts().config.permission_checker->check("bash", Json::object()), PermissionDecision::Allow);
}

// A definition with nothing but an ask rule leaves the session without a permission checker,
// unlike the deny rule of the reviewer above. The second half covers a model whose provider is
// named: the two are joined as "openai/gpt-4o-mini".
TEST_F(SessionOpening, AppliesAPolicyOnlyWhenItHasAllowOrDenyRules) {
  AgentDefinition asking = AgentDefinition::make("asker", "Asks");
  asking.permissions.ask.emplace_back("bash");
  EXPECT_FALSE(
      agent()->session_for_agent_blocking(workspace.path().string(), asking)->parts().config.permission_checker);
  AgentDefinition named = AgentDefinition::make("named", "Has a provider");
  named.model = AgentModelConfig{"gpt-4o-mini", std::string("openai")};
  EXPECT_EQ(agent()->session_for_agent_blocking(workspace.path().string(), named)->model_name(), "openai/gpt-4o-mini");
}

// Builds a record with two messages and equal creation and update times, so that a later save
// shows up as an update time past the creation time. The model name is left unset, which lets a
// test see that saving fills it in.
SessionData stored_session(const std::string& id, const std::string& workspace) {
  SessionData data;
  data.id = id;
  data.config.workspace = workspace;
  data.messages = {Message::user("first"), Message::user("second")};
  data.created_at = 1700000000;
  data.updated_at = 1700000000;
  return data;
}

// A store whose load fails with an error that has an inner cause, for the path where the store
// itself breaks and not merely lacks the record. The other operations do nothing.
class FailingStore final : public SessionStore {
 public:
  asio::awaitable<void> save(SessionData) override { co_return; }
  asio::awaitable<std::optional<SessionData>> load(std::string) override {
    throw Error("disk gone", {"inner cause"});
    // Not reached, but a co_return in the body is what makes this function a coroutine. Without it
    // the error would be thrown by the call itself and not when the result is awaited.
    co_return std::nullopt;
  }
  asio::awaitable<void> remove(std::string) override { co_return; }
  asio::awaitable<std::vector<std::string>> list() override { co_return std::vector<std::string>{}; }
  asio::awaitable<bool> exists(std::string) override { co_return false; }
  std::string backend_name() const override { return "failing"; }
};

TEST_F(SessionOpening, ResumesTheStoredHistoryUnderTheStoredId) {
  auto store = std::make_shared<MemorySessionStore>();
  runtime::block_on(store->save(stored_session("kept-1", workspace.path().string())));
  SessionOptions options = SessionOptions{}.with_session_store(store);
  // A rival id in the options, which must lose to the id being resumed; otherwise the next save
  // would start a second record.
  options.session_id = "something-else";
  auto session = agent()->resume_session_blocking("kept-1", std::move(options));
  EXPECT_EQ(session->parts().session_id, "kept-1");
  EXPECT_EQ(session->parts().workspace, std::filesystem::canonical(workspace.path()));
  auto history = session->history();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].text(), "first");
  EXPECT_EQ(history[1].text(), "second");
  EXPECT_EQ(session->parts().session_store, store);
  // Saving the resumed session keeps the record's creation time.
  runtime::block_on(session->save());
  auto saved = runtime::block_on(store->load("kept-1"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->created_at, 1700000000);
  EXPECT_GT(saved->updated_at, saved->created_at);
  // The stored record had no model name, so this value comes from the save.
  EXPECT_EQ(saved->model_name, "openai/gpt-4o");
}

// Each case stops the resume at a different point: no store, no such record, a store that throws,
// and ids that are not allowed. The last two use a working store and still report the id, not a
// missing record, so the id is checked before the lookup.
TEST_F(SessionOpening, ReportsWhyASessionCannotBeResumed) {
  auto store = std::make_shared<MemorySessionStore>();
  struct Case {
    std::string id;
    std::shared_ptr<SessionStore> store;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"x", nullptr, "resume_session requires a session_store in SessionOptions"},
      {"nobody", store, "Session not found: nobody"},
      {"x", std::make_shared<FailingStore>(), "Failed to load session x: disk gone"},
      {"../etc", store, "Invalid session id '../etc': use 1-128 letters, digits, '.', '_' or '-', with no '..'"},
      // "a..b" would be kept in the file of "a_b".
      {"a..b", store, "Invalid session id 'a..b': use 1-128 letters, digits, '.', '_' or '-', with no '..'"},
  };
  for (const auto& c : cases) {
    SessionOptions options;
    options.session_store = c.store;
    CodeError error = session_error([&] { agent()->resume_session_blocking(c.id, std::move(options)); });
    EXPECT_EQ(error.kind(), CodeError::Kind::Session) << c.text;
    // For the failing store the text ends at "disk gone": the outer message is passed on and
    // "inner cause" is left out.
    EXPECT_EQ(error.text(), c.text);
  }
}

TEST_F(SessionOpening, NeedsTheRuntimeContextToResume) {
  auto store = std::make_shared<MemorySessionStore>();
  runtime::block_on(store->save(stored_session("kept-1", workspace.path().string())));
  // The agent is fetched on the test's thread, so that the resume is the one step made without a
  // runtime context.
  auto agent_ptr = agent();
  std::optional<CodeError> failure;
  std::thread outside([&] {
    // The error is caught inside the thread, because an exception that leaves a thread's function
    // ends the process. It is read after the join, which orders the write before the read.
    try {
      agent_ptr->resume_session_blocking("kept-1", SessionOptions{}.with_session_store(store));
    } catch (const CodeError& error) {
      failure = error;
    }
  });
  outside.join();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->text(), "No async runtime available for session resume");
}

// The resume path has its own wording, shorter than that of a new session: no example after the
// format message and no "in config" after the lookup message. The record is saved once and resumed
// three times, so the two refused attempts must leave it usable.
TEST_F(SessionOpening, ResumesWithAModelOverrideButNotItsParameters) {
  auto store = std::make_shared<MemorySessionStore>();
  runtime::block_on(store->save(stored_session("kept-1", workspace.path().string())));
  SessionOptions bad = SessionOptions{}.with_session_store(store);
  bad.model = "gpt-4o";
  EXPECT_STREQ(session_error([&] { agent()->resume_session_blocking("kept-1", std::move(bad)); }).what(),
               "model format must be 'provider/model'");
  SessionOptions unknown = SessionOptions{}.with_session_store(store);
  unknown.model = "openai/none";
  EXPECT_STREQ(session_error([&] { agent()->resume_session_blocking("kept-1", std::move(unknown)); }).what(),
               "provider 'openai' or model 'none' not found");
  SessionOptions good = SessionOptions{}.with_session_store(store);
  good.model = "openai/gpt-4o-mini";
  EXPECT_EQ(agent()->resume_session_blocking("kept-1", std::move(good))->model_name(), "openai/gpt-4o-mini");
}

TEST_F(SessionOpening, OpensAndResumesOnTheRuntimeWithThePartsThatNeedIt) {
  testing::TempDir data;
  auto agent_ptr = make_agent(fmt::format("sessions_dir = \"{}\"", (data / "sessions").string()));
  auto store = std::make_shared<MemorySessionStore>();
  runtime::block_on(store->save(stored_session("kept-1", workspace.path().string())));
  const std::string ws = workspace.path().string();
  const std::filesystem::path options_store = data / "options-store";
  // A caller on the runtime awaits each opening.
  auto open_all = [&]() -> asio::awaitable<std::vector<AgentSessionPtr>> {
    std::vector<AgentSessionPtr> sessions;
    sessions.push_back(co_await agent_ptr->session(ws));
    AgentDefinition reviewer = AgentDefinition::make("reviewer", "Reviews");
    reviewer.max_steps = 4;
    sessions.push_back(co_await agent_ptr->session_for_agent(ws, reviewer));
    sessions.push_back(co_await agent_ptr->resume_session("kept-1", SessionOptions{}.with_session_store(store)));
    SessionOptions options = co_await with_file_session_store(SessionOptions{}, options_store);
    sessions.push_back(co_await agent_ptr->session(ws, std::move(options)));
    co_return sessions;
  };
  auto sessions = runtime::block_on(open_all());
  // A fatal check, since the lines below index the sessions by the order in which they were
  // opened.
  ASSERT_EQ(sessions.size(), 4u);
  ASSERT_TRUE(sessions[0]->parts().session_store);
  EXPECT_EQ(sessions[0]->parts().session_store->backend_name(), "file");
  EXPECT_TRUE(std::filesystem::is_directory(data / "sessions"));
  EXPECT_EQ(sessions[1]->parts().config.max_tool_rounds, 4u);
  EXPECT_EQ(sessions[2]->parts().session_id, "kept-1");
  EXPECT_EQ(sessions[2]->history().size(), 2u);
  ASSERT_TRUE(sessions[3]->parts().session_store);
  // Both stores have the file backend, so the pointers are compared: the store given in the
  // options must win over the one from sessions_dir.
  EXPECT_NE(sessions[3]->parts().session_store, sessions[0]->parts().session_store);
  EXPECT_TRUE(std::filesystem::is_directory(options_store));
}

// Each blocking form is called from inside a coroutine that runs on the runtime, where waiting
// would hold up the worker that has to do the work. All of them must refuse with the same message.
TEST_F(SessionOpening, BlockingFormsRefuseToWaitOnARuntimeWorker) {
  testing::TempDir data;
  auto agent_ptr = agent();
  const std::string ws = workspace.path().string();
  // The store is left empty, so a resume that got past the refusal would report a missing session
  // and fail the comparison.
  auto store = std::make_shared<MemorySessionStore>();
  struct Case {
    std::string name;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"session", [&] { agent_ptr->session_blocking(ws); }},
      {"session_for_agent",
       [&] { agent_ptr->session_for_agent_blocking(ws, AgentDefinition::make("reviewer", "Reviews")); }},
      {"resume_session",
       [&] { agent_ptr->resume_session_blocking("kept-1", SessionOptions{}.with_session_store(store)); }},
      {"with_file_session_store", [&] { (void)SessionOptions{}.with_file_session_store(data / "store"); }},
  };
  for (const auto& c : cases) {
    auto on_worker = [&c]() -> asio::awaitable<std::string> {
      // This text stays in place when the call is not refused, and makes the comparison fail for
      // that case.
      std::string text = "no error";
      try {
        c.call();
      } catch (const CodeError& error) {
        text = error.what();
      }
      co_return text;
    };
    EXPECT_EQ(runtime::block_on(on_worker()),
              "Cannot block on the runtime from one of its own worker threads; await the task instead")
        << c.name;
  }
  // The refusal comes before any work: the store's directory has not been made.
  EXPECT_FALSE(std::filesystem::exists(data / "store"));
}

}  // namespace
}  // namespace uruz
