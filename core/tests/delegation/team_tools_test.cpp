// The tools parallel_task and run_team in sessions of a real agent, through the
// scripted provider: schemas, argument forms, outputs, order of results, failed and
// ending children, cancellation and the team run's members.
#include <mutex>

#include <gtest/gtest.h>

#include "agent/event.hpp"
#include "agent_teams/team_runner.hpp"
#include "delegation/parallel_task_tool.hpp"
#include "delegation/run_team_tool.hpp"
#include "delegation_fixture.hpp"
#include "json/json_node.hpp"
#include "log.hpp"
#include "tools/executor.hpp"

namespace uruz::testing {
namespace {

// Both tools are built on a null pointer, so this test may only touch what needs no runtime behind
// it: name, description and parameters. The schema is compared as one dumped string, which means
// that a changed word, default or key order fails here, not just a changed structure.
TEST(TeamTools, OfferTheirSchemasWithSortedKeysAndTheirDescriptions) {
  ParallelTaskTool parallel(nullptr);
  EXPECT_EQ(parallel.name(), "parallel_task");
  EXPECT_EQ(parallel.description(),
            "Execute multiple subagent tasks in parallel. All tasks run concurrently and results are returned when all "
            "complete. Built-in agents: explore (read-only codebase search), general (full access multi-step), plan "
            "(read-only planning). Custom agents from agent_dirs are also available.");
  EXPECT_EQ(
      parallel.parameters().dump(),
      R"({"additionalProperties":false,"examples":[{"tasks":[{"agent":"explore","description":"Find Rust files","prompt":"List Rust files under src/."},{"agent":"explore","description":"Find tests","prompt":"List test files and summarize their purpose."}]}],"properties":{"tasks":{"description":"List of tasks to execute in parallel. Each task runs as an independent subagent concurrently.","items":{"additionalProperties":false,"properties":{"agent":{"description":"Required. Canonical agent type for this task.","type":"string"},"description":{"description":"Required. Short task label for display and tracking.","type":"string"},"prompt":{"description":"Required. Detailed instruction for the delegated subagent.","type":"string"}},"required":["agent","description","prompt"],"type":"object"},"minItems":1,"type":"array"}},"required":["tasks"],"type":"object"})");

  RunTeamTool team(nullptr);
  EXPECT_EQ(team.name(), "run_team");
  // The escapes are the UTF-8 bytes of the arrow U+2192. A hex escape swallows all hex digits that
  // follow it, and the text stays intact here because W and R are not hex digits; an arrow
  // followed by a letter from A to F would need the literal split after the escape.
  EXPECT_EQ(team.description(),
            "Run a complex goal through a Lead\xE2\x86\x92Worker\xE2\x86\x92Reviewer team. The Lead decomposes the "
            "goal into tasks, Workers execute them concurrently, and the Reviewer approves or rejects results (with "
            "rejected tasks retried). Use when: the goal has an unknown number of subtasks, results need quality "
            "verification, or tasks may need retry with feedback.");
  EXPECT_EQ(
      team.parameters().dump(),
      R"({"additionalProperties":false,"examples":[{"goal":"Fix the failing integration test and explain the root cause.","lead_agent":"general","max_steps":6,"reviewer_agent":"general","worker_agent":"explore"}],"properties":{"goal":{"description":"Required. Goal for the team to accomplish. The Lead decomposes it into tasks, Workers execute them, and the Reviewer approves results.","type":"string"},"lead_agent":{"default":"general","description":"Optional. Agent type for the Lead member. Default: general.","type":"string"},"max_steps":{"description":"Optional. Maximum steps per team member agent.","type":"integer"},"reviewer_agent":{"default":"general","description":"Optional. Agent type for the Reviewer member. Default: general.","type":"string"},"worker_agent":{"default":"general","description":"Optional. Agent type for the Worker member. Default: general.","type":"string"}},"required":["goal"],"type":"object"})");
}

TEST(RunTeamParams, ReadsObjectsAndArraysOfAllFiveValues) {
  // Folds both outcomes into one string, so a table row can expect either the five values or the
  // reader's message. An absent max_steps shows as "unset", which keeps it apart from a number.
  auto read = [](const std::string& text) -> std::string {
    try {
      RunTeamParams p = run_team_params_from_json(parse_json(text));
      return fmt::format("{}|{}|{}|{}|{}", p.goal, p.lead_agent, p.worker_agent, p.reviewer_agent,
                         p.max_steps ? std::to_string(*p.max_steps) : "unset");
    } catch (const JsonReadError& e) {
      return e.message();
    }
  };
  struct Case {
    std::string in, want;
  };
  // An unknown key such as colour is ignored. An agent's default stands in for an absent key but
  // not for null: max_steps takes null as unset, while lead_agent with null is a type error. The
  // array form is positional, in the order goal, lead, worker, reviewer, steps, so
  // ["g","a","b","c",2] prints as g|a|b|c|2.
  const std::vector<Case> cases{
      {R"({"goal":"g","colour":1})", "g|general|general|general|unset"},
      {R"({"goal":"g","worker_agent":"explore","max_steps":null})", "g|general|explore|general|unset"},
      {R"({"goal":"g","lead_agent":"plan","reviewer_agent":"r","max_steps":4})", "g|plan|general|r|4"},
      {R"(["g","a","b","c",2])", "g|a|b|c|2"},
      {R"({"goal":"g","lead_agent":null})", "invalid type: null, expected a string"},
      {R"({"lead_agent":"plan"})", "missing field `goal`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.in), c.want) << c.in;
}

TEST(RunTeamTool, SummarisesDoneTasksWithTheirResultsThenRejectedOnes) {
  auto task = [](std::string description, std::optional<std::string> result) {
    TeamTask t;
    t.description = std::move(description);
    t.result = std::move(result);
    return t;
  };
  TeamRunResult result;
  result.done_tasks.push_back(task("first", "ok"));
  result.done_tasks.push_back(task("second", std::nullopt));
  // The rejected task carries a result on purpose: "meh" must not turn up in the summary, where a
  // rejected task gets just its description. A done task without a result, like "second" above,
  // still gets a result line, with a placeholder.
  result.rejected_tasks.push_back(task("third", "meh"));
  result.rounds = 3;
  EXPECT_EQ(team_run_summary(result),
            "Team run complete. Done: 2, Rejected: 1, Rounds: 3\n\n[DONE] first\n  Result: ok\n\n[DONE] second\n  "
            "Result: (no result)\n\n[REJECTED] third\n\n");
}

TEST(ParallelTasks, ListResultsInListOrderAndWhatEndedAbnormallyLast) {
  // The capture has to exist before the tasks run, because the panic line checked at the end is
  // logged during the run.
  log::LogCapture logs;
  std::vector<TaskParams> tasks;
  for (std::string agent : {"a", "b", "c", "d"}) {
    TaskParams p;
    p.agent = p.prompt = agent;
    tasks.push_back(std::move(p));
  }
  // Later tasks end first; "b" ends by an exception.
  auto run_one = [](TaskParams p) -> asio::awaitable<TaskResult> {
    // The delay falls as the letter rises: 'e' - 'a' is 4, so "a" sleeps 40 ms, while "d" sleeps
    // 10 ms. The order of ending is therefore the reverse of list order, and results merely
    // collected as they finish would come out wrong.
    co_await runtime::sleep(runtime::Millis(10 * ('e' - p.agent[0])));
    if (p.agent == "b") throw std::runtime_error("boom");
    TaskResult r;
    r.output = "out " + p.agent;
    r.agent = p.agent;
    r.success = true;
    co_return r;
  };
  // The limit equals the number of tasks, so none waits for a free place and the sleeps alone set
  // the order of ending.
  auto results = runtime::block_on(run_all_in_list_order(tasks, run_one, tasks.size()));
  std::vector<std::string> got;
  for (const auto& r : results) got.push_back(fmt::format("{}:{}:{}", r.agent, r.output, r.success));
  // Normal results keep list order with the gap closed: a, c, d. The exception takes the place of
  // b's TaskResult, so its entry goes last, names its agent "unknown" and carries the exception
  // text as output.
  EXPECT_EQ(got, (std::vector<std::string>{"a:out a:true", "c:out c:true", "d:out d:true",
                                           "unknown:Task panicked: boom:false"}));
  // Calling rfind with position 0 can match only at the start, so this is a prefix test. The rest
  // of the id is left open.
  EXPECT_EQ(results[3].task_id.rfind("task-", 0), 0u);
  EXPECT_EQ(results[3].session_id, "");
  EXPECT_TRUE(logs.contains(log::Level::Error, "Parallel task panicked: boom"));
}

TEST(ParallelTasks, RunAtMostTheLimitAtOnceAndAnswerInListOrder) {
  constexpr size_t kTasks = 20;
  std::vector<TaskParams> tasks(kTasks);
  for (size_t i = 0; i < kTasks; ++i) tasks[i].agent = std::to_string(i);
  // The last limit has to be no larger than kTasks, or the peak could never equal it. Raising
  // kParallelTasksAtOnce above 20 means raising kTasks too.
  for (size_t limit : {size_t{1}, size_t{3}, kParallelTasksAtOnce}) {
    std::mutex mutex;
    size_t running = 0, most = 0, finished = 0;
    // Each task holds on until as many run as may (or as are left), and a little
    // longer, so the limit is reached and tasks that start at once overlap.
    auto run_one = [&](TaskParams p) -> asio::awaitable<TaskResult> {
      {
        std::lock_guard lock(mutex);
        most = std::max(most, ++running);
      }
      // The lock is taken anew for each look and released before the sleep, so the mutex is never
      // held across a co_await. Near the end the bar drops: with limit 3 and 18 tasks finished,
      // min(3, 20 - 18) is 2, and without that the last two would wait for a third that never
      // comes.
      while (true) {
        {
          std::lock_guard lock(mutex);
          if (running >= std::min(limit, kTasks - finished)) break;
        }
        co_await runtime::sleep(runtime::Millis(1));
      }
      co_await runtime::sleep(runtime::Millis(2));
      {
        std::lock_guard lock(mutex);
        // Both counters change under one lock, so a waiting task compares a running count and a
        // finished count that belong together.
        --running;
        ++finished;
      }
      TaskResult r;
      r.agent = p.agent;
      r.success = true;
      co_return r;
    };
    auto results = runtime::block_on(run_all_in_list_order(tasks, run_one, limit));
    // No task can finish before the limit has been reached, so a mismatch here means too many ran
    // at once. A runner that allows too few would hang in the waiting loop instead of failing on
    // this line.
    EXPECT_EQ(most, limit);
    ASSERT_EQ(results.size(), kTasks);
    std::vector<std::string> order;
    for (const auto& r : results) order.push_back(r.agent);
    std::vector<std::string> want;
    for (const auto& t : tasks) want.push_back(t.agent);
    EXPECT_EQ(order, want) << limit;
  }
}

// Adds JSON builders and a direct way into the session's tools to the delegation fixture. Tests
// that use call() skip the parent's model turn; those that stream a prompt let a scripted parent
// reply call the tool, which also yields events.
class TeamToolRun : public DelegationFixture {
 protected:
  static Json task(std::string agent, std::string prompt) {
    return Json{{"agent", std::move(agent)}, {"description", "label"}, {"prompt", std::move(prompt)}};
  }
  // A text reply given only to the request that holds `when`, after `delay_ms`.
  static Json reply_to(std::string when, std::string text, int delay_ms = 0) {
    Json reply = text_reply(std::move(text));
    reply["when"] = std::move(when);
    reply["delay_ms"] = delay_ms;
    return reply;
  }
  // Takes the tool from the session's own registry and runs it to its end on the calling thread.
  // No parent request is sent, so the requests the provider counts in such a test come from the
  // children alone.
  ToolOutput call(const AgentSessionPtr& s, const std::string& tool, Json args) {
    auto found = s->parts().tool_executor->registry()->get(tool);
    EXPECT_TRUE(found) << tool;
    return runtime::block_on(found->execute(std::move(args), ToolContext(workspace.path())));
  }
  // Flattens an Error into one line, outermost message first and each cause after " <- ", so a
  // test can compare the whole chain at once. If f returns normally the result is "no error",
  // which then fails the comparison.
  static std::string call_error(const std::function<void()>& f) {
    try {
      f();
      return "no error";
    } catch (const Error& e) {
      std::string text = e.message();
      for (const auto& c : e.causes()) text += " <- " + c;
      return text;
    }
  }
};

TEST_F(TeamToolRun, ParallelTaskAnswersInListOrderWhateverOrderTheChildrenEnd) {
  auto s = session();
  // The first child answers last, the third first.
  provider().script(Json::array({reply_to("alpha-job", "alpha done", 600), reply_to("gamma-job", "gamma done", 0),
                                 reply_to("delta-job", "delta done", 300)}));
  Json args{{"tasks", Json::array({task("bare", "alpha-job"), task("nobody", "beta-job"), task("quick", "gamma-job"),
                                   task("general", "delta-job")})}};
  ToolOutput out = call(s, "parallel_task", args);
  // One failed child does not fail the call. The unknown agent shows up as [ERR] in its own
  // section, in list order, and the tool still reports success.
  EXPECT_TRUE(out.success);
  EXPECT_EQ(out.content,
            "Executed 4 tasks in parallel:\n\n--- Task 1 (bare) [OK] ---\nalpha done\n\n--- Task 2 (nobody) [ERR] "
            "---\nTask failed: Unknown agent type: 'nobody'\n\n--- Task 3 (quick) [OK] ---\ngamma done\n\n--- Task 4 "
            "(general) [OK] ---\ndelta done\n\n");
  EXPECT_FALSE(out.metadata);
  // Four tasks but three requests: the unknown agent is turned down before a model call, which is
  // why no reply is scripted for beta-job.
  EXPECT_EQ(bodies().size(), 3u);

  // The same list as an array holding just the list.
  provider().reset();
  provider().script(Json::array({reply_to("alpha-job", "again")}));
  out = call(s, "parallel_task", Json::array({Json::array({task("bare", "alpha-job")})}));
  EXPECT_EQ(out.content, "Executed 1 tasks in parallel:\n\n--- Task 1 (bare) [OK] ---\nagain\n\n");
}

TEST_F(TeamToolRun, ParallelTaskRefusesAnEmptyOrMissingList) {
  auto s = session();
  // An empty list is well-formed input, so it comes back as an unsuccessful output. Input that
  // cannot be read into the parameters throws instead, as the next checks show.
  ToolOutput out = call(s, "parallel_task", Json{{"tasks", Json::array()}});
  EXPECT_FALSE(out.success);
  EXPECT_EQ(out.content, "No tasks provided");
  EXPECT_EQ(call_error([&] { call(s, "parallel_task", Json::object()); }),
            "Invalid parallel task parameters <- missing field `tasks`");
  // Both description and prompt are missing from this task, and the error names just description.
  EXPECT_EQ(call_error([&] {
              call(s, "parallel_task", Json{{"tasks", Json::array({Json{{"agent", "bare"}}})}});
            }),
            "Invalid parallel task parameters <- missing field `description`");
  EXPECT_TRUE(provider().requests().empty());
}

TEST_F(TeamToolRun, CancellingTheParentEndsEveryParallelChildAndStartsNoMore) {
  auto s = session();
  // Two tasks more than may run at once, so two are still queued when the cancel arrives. They are
  // what shows that cancelling starts nothing new.
  constexpr size_t kTasks = kParallelTasksAtOnce + 2;
  Json tasks = Json::array();
  for (size_t i = 0; i < kTasks; ++i) tasks.push_back(task("bare", "job " + std::to_string(i)));
  Json replies = Json::array({tool_reply("call-p", "parallel_task", Json{{"tasks", tasks}})});
  // There is a reply for the queued tasks as well, so a child started by mistake would get an
  // endless answer like the others and be counted below.
  for (size_t i = 0; i < kTasks; ++i) replies.push_back(endless_text());
  provider().script(replies);
  PromptStream stream = runtime::block_on(s->stream("go"));
  // The parent's call and as many children as run at once, which never end.
  provider().wait_for_requests([](const Json& r) { return r.size() >= kParallelTasksAtOnce + 1; });
  // Cancelling is done only after the wait above, when all places are taken. An earlier cancel
  // could catch children that have not started yet and make the count of starts unstable.
  EXPECT_TRUE(runtime::block_on(s->cancel()));
  auto events = drain(std::move(stream));
  size_t started = 0;
  for (const auto& e : events) {
    started += std::holds_alternative<SubagentStartEvent>(e.payload);
    // A cancelled child leaves its start event without a matching end event, so nothing that reads
    // this stream may count on the two coming in pairs.
    EXPECT_FALSE(std::holds_alternative<SubagentEndEvent>(e.payload));
  }
  EXPECT_EQ(started, kParallelTasksAtOnce);
  // Every child's model call is dropped: their runs ended, not just the waiter.
  provider().wait_for_requests([](const Json& r) {
    // Request 0 is the parent's own, so the children are 1 to kParallelTasksAtOnce. The size is
    // checked first to keep the indexing in range.
    if (r.size() < kParallelTasksAtOnce + 1) return false;
    for (size_t i = 1; i <= kParallelTasksAtOnce; ++i)
      if (!r[i]["client_gone"].get<bool>()) return false;
    return true;
  });
}

TEST_F(TeamToolRun, RunTeamRunsLeadWorkerAndReviewerAsGeneralChildren) {
  auto s = session();
  // These replies carry no match text, so their order matters: the parent's tool call, the lead's
  // task list, two worker results, two reviews, and the parent's closing text. An added model call
  // anywhere in the team run would shift the replies after it.
  provider().script(Json::array({tool_reply("call-team", "run_team", {{"goal", "ship the letters"}}),
                                 text_reply(R"({"tasks": ["write letter one", "write letter two"]})"),
                                 text_reply("one written"), text_reply("two written"), text_reply("APPROVED: good"),
                                 text_reply("APPROVED: fine"), text_reply("team done")}));
  auto events = drain(runtime::block_on(s->stream("go")));
  size_t starts = 0, ends = 0;
  // Stays empty unless a run_team end event arrives, so the comparison below also fails when the
  // tool never finished.
  std::optional<std::string> output;
  for (const auto& e : events) {
    if (auto* p = std::get_if<SubagentStartEvent>(&e.payload)) {
      ++starts;
      EXPECT_EQ(p->agent, "general");
      EXPECT_EQ(p->description, "team-member");
    }
    ends += std::holds_alternative<SubagentEndEvent>(e.payload);
    if (auto* p = std::get_if<ToolEndEvent>(&e.payload); p && p->name == "run_team") output = p->output;
  }
  // The lead, two tasks and two reviews.
  EXPECT_EQ(starts, 5u);
  EXPECT_EQ(ends, 5u);
  // Both tasks are approved at first review, and the summary then reports 0 rounds.
  EXPECT_EQ(output,
            "Team run complete. Done: 2, Rejected: 0, Rounds: 0\n\n[DONE] write letter one\n  Result: one "
            "written\n\n[DONE] write letter two\n  Result: two written\n\n");
  auto sent = bodies();
  // Index 0 is the parent's first request, 1 the lead, 2 and 3 the workers, 4 and 5 the reviews,
  // and 6 the parent after the tool result. The indexes used below rest on this count, hence the
  // ASSERT.
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_NE(last_content(sent[1]).find("You are the lead agent in a team. Your goal is: ship the letters"),
            std::string::npos);
  EXPECT_EQ(last_content(sent[2]), "write letter one");
  EXPECT_NE(last_content(sent[4]).find("Task: write letter one\nResult: one written"), std::string::npos);
  // Members run tools: their children are permissive.
  for (const char* name : {"read", "bash"}) EXPECT_TRUE(has(tool_names(sent[2]), name)) << name;
}

TEST_F(TeamToolRun, RunTeamFailsWithTheRunnersCauseOrForBadArguments) {
  auto s = session();
  EXPECT_EQ(call_error([&] {
              call(s, "run_team", {{"goal", "g"}, {"lead_agent", nullptr}});
            }),
            "Invalid run_team parameters <- invalid type: null, expected a string");
  // Nothing is scripted yet at this point: the error comes from looking up the lead's agent type,
  // not from a model reply.
  EXPECT_EQ(call_error([&] {
              call(s, "run_team", {{"goal", "g"}, {"lead_agent", "nobody"}});
            }),
            "Team run failed <- Unknown agent type: 'nobody'");
  // The lead's reply must hold a JSON object with the tasks. Plain text ends the run, and the
  // reply is quoted in the cause.
  provider().script(Json::array({text_reply("no list today")}));
  EXPECT_EQ(call_error([&] {
              call(s, "run_team", {{"goal", "g"}});
            }),
            "Team run failed <- lead response contains no JSON object: no list today");
}

}  // namespace
}  // namespace uruz::testing
