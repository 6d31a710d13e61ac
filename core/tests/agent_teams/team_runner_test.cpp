// The team runner driven by members that answer by prompt: rounds, verdicts,
// concurrency of workers, failures of members, and the errors of making and
// binding members.
#include "agent_teams/team_runner.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "error.hpp"
#include "log.hpp"
#include "runtime/time.hpp"
#include "subagent/agent_definition.hpp"

namespace uruz {
namespace {

// A member that answers each prompt with `answer(prompt)` (which may throw) after
// `delay`, and keeps the prompts it was given. Safe from several tasks at once.
class PromptMember final : public AgentExecutor {
 public:
  // A delay of zero, the default, makes execute() answer without suspending.
  explicit PromptMember(std::function<std::string(const std::string&)> answer, runtime::Millis delay = {})
      : answer_(std::move(answer)), delay_(delay) {}

  asio::awaitable<std::string> execute(std::string prompt) override {
    {
      // The inner block ends the lock before the co_await: held across the suspension, it would
      // block other calls and might be released on another thread.
      std::lock_guard lock(mutex_);
      prompts_.push_back(prompt);
    }
    if (delay_.count() > 0) co_await runtime::sleep(delay_);
    // Called outside the lock, so answers can overlap when two tasks share this member; a function
    // that keeps state must guard it itself.
    co_return answer_(prompt);
  }
  // Returns a copy made under the lock, so a test can sort or read it while the member is still in
  // use.
  std::vector<std::string> prompts() const {
    std::lock_guard lock(mutex_);
    return prompts_;
  }

 private:
  std::function<std::string(const std::string&)> answer_;
  runtime::Millis delay_;
  mutable std::mutex mutex_;
  std::vector<std::string> prompts_;
};

std::shared_ptr<PromptMember> replies(std::string text) {
  // The text is captured by value, as the lambda outlives this call.
  return std::make_shared<PromptMember>([text](const std::string&) { return text; });
}

std::string task_list(const std::vector<std::string>& tasks) {
  // Made an array explicitly, so an empty list is written as [] and not as null.
  Json list = Json::array();
  for (const auto& t : tasks) list.push_back(t);
  return Json{{"tasks", list}}.dump();
}

// The descriptions of `tasks`, in order.
std::vector<std::string> descriptions(const std::vector<TeamTask>& tasks) {
  std::vector<std::string> out;
  for (const auto& t : tasks) out.push_back(t.description);
  return out;
}

// Polls every 2 ms so that the runs end quickly.
TeamConfig quick(size_t max_rounds = 10) { return TeamConfig{.max_rounds = max_rounds, .poll_interval_ms = 2}; }

// A runner with the members "lead", "worker" and "reviewer" bound to the given executors.
TeamRunner team_of(std::shared_ptr<AgentExecutor> lead, std::shared_ptr<AgentExecutor> worker,
                   std::shared_ptr<AgentExecutor> reviewer, TeamConfig config = quick()) {
  // Members are added before the team moves into the runner, because binding an executor to an id
  // the team lacks throws.
  AgentTeam team("crew", config);
  team.add_member("lead", TeamRole::Lead);
  team.add_member("worker", TeamRole::Worker);
  team.add_member("reviewer", TeamRole::Reviewer);
  TeamRunner runner(std::move(team));
  runner.bind_session("lead", std::move(lead));
  runner.bind_session("worker", std::move(worker));
  // A null reviewer stays a member of the team but has no executor, which is how a test gets a run
  // without reviews.
  if (reviewer) runner.bind_session("reviewer", std::move(reviewer));
  return runner;
}

TeamRunResult run(TeamRunner& runner, std::string goal = "ship it") {
  return runtime::block_on(runner.run_until_done(std::move(goal)));
}

std::string run_error(TeamRunner& runner) {
  // Only a CodeError is turned into text; any other exception escapes and fails the test.
  try {
    run(runner);
    return "no error";
  } catch (const CodeError& e) {
    return e.what();
  }
}

TEST(TeamRunner, LeadSplitsTheGoalWorkersDoItAndTheReviewerApproves) {
  auto lead = replies(task_list({"write a", "write b", "write c"}));
  auto worker = std::make_shared<PromptMember>([](const std::string& p) { return "did " + p; });
  auto reviewer = replies("APPROVED: fine");
  TeamRunner runner = team_of(lead, worker, reviewer);
  TeamRunResult result = run(runner, "letters");

  EXPECT_EQ(lead->prompts(), std::vector<std::string>{lead_prompt("letters")});
  EXPECT_EQ(lead_prompt("letters"),
            "You are the lead agent in a team. Your goal is: letters\n\nDecompose this goal into concrete, "
            "self-contained tasks for your team workers.\nEach task should be independently executable by an AI "
            "coding agent.\n\nRespond with ONLY valid JSON in this exact format:\n{\"tasks\": [\"task description "
            "1\", \"task description 2\", ...]}\n\nNo markdown, no explanation, just the JSON.\n");
  // Done tasks come back in the order the lead listed them.
  EXPECT_EQ(descriptions(result.done_tasks), (std::vector<std::string>{"write a", "write b", "write c"}));
  EXPECT_EQ(result.done_tasks[1].result, "did write b");
  EXPECT_EQ(result.done_tasks[1].posted_by, "lead");
  EXPECT_TRUE(result.rejected_tasks.empty());
  // With every task approved at the first review, no round is counted.
  EXPECT_EQ(result.rounds, 0u);
  // The worker's prompt is the bare task description, with nothing about the goal or the team.
  EXPECT_EQ(worker->prompts(), (std::vector<std::string>{"write a", "write b", "write c"}));
  EXPECT_EQ(reviewer->prompts().at(0),
            "Review the following completed task:\n\nTask: write a\nResult: did write a\n\nIf the result "
            "satisfactorily completes the task, respond with \"APPROVED: <brief reason>\".\nIf the result is "
            "incomplete or incorrect, respond with \"REJECTED: <specific feedback for improvement>\".\n");
  // The board stays with the runner after the run.
  EXPECT_EQ(runner.task_board()->stats().done, 3u);
}

TEST(TeamRunner, AReviewerThatAlwaysRejectsEndsAfterMaxRoundsCountingItsPolls) {
  auto worker = replies("attempt");
  TeamRunner runner = team_of(replies(task_list({"a", "b"})), worker, replies("REJECTED: try harder"), quick(2));
  TeamRunResult result = run(runner);
  EXPECT_TRUE(result.done_tasks.empty());
  EXPECT_EQ(descriptions(result.rejected_tasks), (std::vector<std::string>{"a", "b"}));
  // The reported count is not capped by max_rounds: with a limit of 2 this run gives 4.
  EXPECT_EQ(result.rounds, 4u);
  // Each round the worker did both tasks again from their descriptions alone.
  EXPECT_EQ(worker->prompts(), (std::vector<std::string>{"a", "b", "a", "b"}));
}

// The reply is trimmed at the front and its start compared with "APPROVED", case and all. What
// follows is not looked at, so "APPROVEDLY so" passes, while an approval later in the text or an
// empty reply rejects.
TEST(TeamRunner, OnlyAReplyBeginningWithApprovedApproves) {
  struct Case {
    std::string reply;
    bool approves;
  };
  const std::vector<Case> cases{
      {"APPROVED: fine", true},
      {"  \n APPROVED", true},
      {"APPROVEDLY so", true},
      {"REJECTED: not APPROVED yet", false},
      {"approved: lower case", false},
      {"Looks good. APPROVED", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // One round at most, so a rejecting reply ends the run without a long series of retries.
    TeamRunner runner = team_of(replies(task_list({"t"})), replies("r"), replies(c.reply), quick(1));
    TeamRunResult result = run(runner);
    // The single task must land in exactly one of the two lists.
    EXPECT_EQ(result.done_tasks.size(), c.approves ? 1u : 0u) << c.reply;
    EXPECT_EQ(result.rejected_tasks.size(), c.approves ? 0u : 1u) << c.reply;
  }
}

TEST(TeamRunner, AnEmptyTaskListEndsAtOnce) {
  auto worker = replies("never");
  auto reviewer = replies("APPROVED");
  // Text ahead of the object is allowed in the lead's reply, so this is an empty list and not a
  // parse error.
  TeamRunner runner = team_of(replies("Sure: {\"tasks\": []}"), worker, reviewer);
  TeamRunResult result = run(runner);
  EXPECT_TRUE(result.done_tasks.empty());
  EXPECT_TRUE(result.rejected_tasks.empty());
  EXPECT_EQ(result.rounds, 0u);
  // Neither the worker nor the reviewer is called when there is nothing on the board.
  EXPECT_TRUE(worker->prompts().empty());
  EXPECT_TRUE(reviewer->prompts().empty());
}

TEST(TeamRunner, TwoWorkersShareFiveTasksEachDoneOnce) {
  AgentTeam team("crew", quick());
  team.add_member("lead", TeamRole::Lead);
  team.add_member("w1", TeamRole::Worker);
  team.add_member("w2", TeamRole::Worker);
  // A worker without an executor must not stop the run or take a task that would then never be
  // finished.
  team.add_member("idle", TeamRole::Worker);  // no executor: left out of the run
  team.add_member("reviewer", TeamRole::Reviewer);
  TeamRunner runner(std::move(team));
  runner.bind_session("lead", replies(task_list({"1", "2", "3", "4", "5"})));
  // One executor for both workers: it is called from two tasks at once.
  std::atomic<int> running = 0, most = 0;
  auto worker = std::make_shared<PromptMember>(
      [&](const std::string& p) {
        // The increment returns this call's own view of how many are running, itself included.
        int now = ++running;
        // Raises the peak to now without losing a higher value set by another thread. If the peak
        // is 1 and now is 2, the exchange writes 2; if another thread changed it first, the
        // exchange fails, reloads seen and the condition is tried again.
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        // Blocks the thread instead of suspending, so two calls overlap here only when they run on
        // different threads. That is what makes the peak of 2 below proof of real parallel work.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --running;
        return "done " + p;
      },
      runtime::Millis(1));
  runner.bind_session("w1", worker);
  runner.bind_session("w2", worker);
  runner.bind_session("reviewer", replies("APPROVED"));
  TeamRunResult result = run(runner);

  auto prompts = worker->prompts();
  // The order in which two workers take tasks is not fixed, so the prompts are sorted before
  // comparing.
  std::sort(prompts.begin(), prompts.end());
  EXPECT_EQ(prompts, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(result.done_tasks.size(), 5u);
  EXPECT_EQ(result.rounds, 0u);
  // Exactly 2: both workers were busy at once, and neither took a second task before finishing its
  // first.
  EXPECT_EQ(most.load(), 2);
  std::set<std::string> assignees;
  for (const auto& t : result.done_tasks) assignees.insert(t.assigned_to.value_or("-"));
  // Each bound worker did at least one task, and the unbound one did none.
  EXPECT_EQ(assignees, (std::set<std::string>{"w1", "w2"}));
}

TEST(TeamRunner, AFailingWorkerHandsInTheErrorAsItsResult) {
  auto worker = std::make_shared<PromptMember>(
      [](const std::string&) -> std::string { throw CodeError::internal(Error("disk on fire")); });
  // Without a reviewer the task stays in review and the run ends after one round.
  TeamRunner runner = team_of(replies(task_list({"t"})), worker, nullptr);
  TeamRunResult result = run(runner);
  EXPECT_TRUE(result.done_tasks.empty());
  // With nobody to give a verdict nothing is rejected, so no round is counted.
  EXPECT_EQ(result.rounds, 0u);
  auto in_review = runner.task_board()->by_status(TeamTaskStatus::InReview);
  ASSERT_EQ(in_review.size(), 1u);
  // The exception does not end the run: its text, behind a fixed prefix, becomes the result and
  // would go to a reviewer like any other.
  EXPECT_EQ(in_review[0].result, "execution error: disk on fire");
}

TEST(TeamRunner, AFailingReviewerRejects) {
  auto reviewer =
      std::make_shared<PromptMember>([](const std::string&) -> std::string { throw CodeError::llm("no model"); });
  TeamRunner runner = team_of(replies(task_list({"t"})), replies("r"), reviewer, quick(1));
  // The error counts as a rejection, neither an approval nor a failure of the run, and the limit
  // of one round ends it.
  EXPECT_EQ(run(runner).rejected_tasks.size(), 1u);
}

TEST(TeamRunner, FillsResultIntoADescriptionThatNamesIt) {
  auto reviewer = replies("APPROVED");
  TeamRunner runner = team_of(replies(task_list({"say {result} twice"})), replies("HELLO"), reviewer);
  run(runner);
  ASSERT_EQ(reviewer->prompts().size(), 1u);
  // The marker in the task's own description is replaced by the result, just like the one in the
  // review template, so the reviewer reads "say HELLO twice".
  EXPECT_NE(reviewer->prompts()[0].find("Task: say HELLO twice\nResult: HELLO\n"), std::string::npos);
}

TEST(TeamRunner, PostsWhatFitsOnTheBoardAndWarnsOfTheRest) {
  log::LogCapture logs;
  TeamConfig config = quick();
  config.max_tasks = 2;
  TeamRunner runner = team_of(replies(task_list({"a", "b", "c"})), replies("r"), replies("APPROVED"), config);
  // The tasks are posted in list order until the board is full, so the first two of three are done
  // and the last is left out with a warning; the run itself succeeds.
  EXPECT_EQ(descriptions(run(runner).done_tasks), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Team board full: 1 task(s) of the lead's list were not posted"));
}

TEST(TeamRunner, FailsBeforeWorkingWithoutALeadOrWithItsError) {
  auto worker = replies("w");
  {
    // A team with a worker and a reviewer but no lead.
    AgentTeam team("crew", quick());
    team.add_member("worker", TeamRole::Worker);
    team.add_member("reviewer", TeamRole::Reviewer);
    TeamRunner runner(std::move(team));
    runner.bind_session("worker", worker);
    runner.bind_session("reviewer", replies("APPROVED"));
    EXPECT_EQ(run_error(runner), "team has no Lead member");
  }
  {
    // Here the lead exists but has no executor, which gives a different error that names the
    // member.
    AgentTeam team("crew", quick());
    team.add_member("boss", TeamRole::Lead);
    TeamRunner runner(std::move(team));
    EXPECT_EQ(run_error(runner), "no executor bound for lead member 'boss'");
  }
  struct Case {
    std::shared_ptr<AgentExecutor> lead;
    std::string error;
  };
  const std::vector<Case> cases{
      {std::make_shared<PromptMember>([](const std::string&) -> std::string { throw CodeError::llm("overloaded"); }),
       "LLM error: overloaded"},
      {replies("I would rather not."), "lead response contains no JSON object: I would rather not."},
  };
  for (const auto& c : cases) {
    TeamRunner runner = team_of(c.lead, worker, replies("APPROVED"));
    // The lead's own error reaches the caller with its text intact, as does a reply that holds no
    // JSON.
    EXPECT_EQ(run_error(runner), c.error);
    // The reply is read in full before anything is posted, so a failed lead leaves an empty board.
    EXPECT_EQ(runner.task_board()->len(), 0u);
  }
  // One worker is shared by these cases, so this single check shows that none of them gave it a
  // task.
  EXPECT_TRUE(worker->prompts().empty());
}

// Works until its wait is cancelled, and says so.
class EndlessMember final : public AgentExecutor {
 public:
  asio::awaitable<std::string> execute(std::string) override {
    started = true;
    try {
      // Far longer than the test lasts, so the only way out is cancellation, which arrives as a
      // system_error thrown from the wait.
      co_await runtime::sleep(std::chrono::hours(1));
    } catch (const boost::system::system_error&) {
      cancelled = true;
      // Thrown on so that the cancellation goes on up the chain; swallowing it would let the
      // coroutine carry on and return an answer.
      throw;
    }
    co_return "never";
  }
  // Atomic because the test reads them while the member may be running on another thread.
  std::atomic<bool> started = false, cancelled = false;
};

TEST(TeamRunner, LeavingTheRunCancelsTheWorkersStillWorking) {
  auto worker = std::make_shared<EndlessMember>();
  TeamRunner runner = team_of(replies(task_list({"forever"})), worker, replies("APPROVED"));
  // The lambda is kept in a named variable because its coroutine reaches the runner through the
  // closure, which must live until block_on returns.
  auto run = [&runner]() -> asio::awaitable<bool> {
    auto racing = runtime::timeout(std::chrono::milliseconds(100), runner.run_until_done("g"));
    // Empty when the 100 ms run out first, so false here means that the run was abandoned.
    co_return (co_await std::move(racing)).has_value();
  };
  EXPECT_FALSE(runtime::block_on(run()));
  EXPECT_TRUE(worker->started);
  // The worker may notice the cancellation after the timeout has already returned, so this waits
  // up to about five seconds for the flag.
  for (int i = 0; i < 500 && !worker->cancelled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(worker->cancelled);
}

TEST(TeamRunner, BindsOnlyMembersOfTheTeam) {
  // The team has no members at all, so any id is unknown.
  TeamRunner runner(AgentTeam("crew", quick()));
  try {
    runner.bind_session("ghost", replies("x"));
    FAIL() << "no error";
  } catch (const CodeError& e) {
    EXPECT_STREQ(e.what(), "member 'ghost' not found in team 'crew'");
  }
}

// Makes members that answer "{agent name}@{workspace}" and records what it was asked.
class RecordingMaker final : public MemberSessionMaker {
 public:
  asio::awaitable<std::shared_ptr<AgentExecutor>> session_for_agent(std::string workspace, AgentDefinition definition,
                                                                    std::optional<TeamMemberOptions> options) override {
    // Records only requests that get this far, so a failure before the maker is called leaves no
    // entry. The model shows as "-" both without options and with options that set no model.
    asked.push_back(
        fmt::format("{}@{} model={}", definition.name, workspace, options && options->model ? *options->model : "-"));
    co_return replies(definition.name + "@" + workspace);
  }
  std::vector<std::string> asked;
};

std::string add_error(asio::awaitable<void> adding) {
  try {
    // The coroutine's error is rethrown by block_on, which lets the failed calls below be compared
    // as text.
    runtime::block_on(std::move(adding));
    return "no error";
  } catch (const CodeError& e) {
    return e.what();
  }
}

TEST(TeamRunner, MakesMembersFromItsAgentContextNumberingEveryWorkerCall) {
  auto maker = std::make_shared<RecordingMaker>();
  auto registry = std::make_shared<AgentRegistry>();
  TeamRunner runner = TeamRunner::with_agent(AgentTeam("crew", quick()), maker, "/ws", registry);
  EXPECT_EQ(add_error(runner.add_lead("plan")), "no error");
  TeamMemberOptions elsewhere;
  // Options override the runner's defaults for this one member: the maker sees "/elsewhere" here
  // and "/ws" for the others.
  elsewhere.workspace = "/elsewhere";
  elsewhere.model = "a/b";
  EXPECT_EQ(add_error(runner.add_worker("general", elsewhere)), "no error");
  // Fails at the registry lookup, before the maker is asked, yet it uses up the number 2.
  EXPECT_EQ(add_error(runner.add_worker("nobody")), "agent 'nobody' not found in registry");
  EXPECT_EQ(add_error(runner.add_worker("explore")), "no error");
  EXPECT_EQ(add_error(runner.add_reviewer("general")), "no error");
  EXPECT_EQ(maker->asked, (std::vector<std::string>{"plan@/ws model=-", "general@/elsewhere model=a/b",
                                                    "explore@/ws model=-", "general@/ws model=-"}));
  std::vector<std::string> workers;
  for (const auto& m : runner.team().members_by_role(TeamRole::Worker)) workers.push_back(m.id);
  // The numbers have a gap: the failed call took worker-2, and the next worker became worker-3
  // instead of filling it.
  EXPECT_EQ(workers, (std::vector<std::string>{"worker-1", "worker-3"}));
  EXPECT_EQ(runner.team().members_by_role(TeamRole::Lead).at(0).id, "lead");
  EXPECT_EQ(runner.team().members_by_role(TeamRole::Reviewer).at(0).id, "reviewer");

  // The member exists and the agent does not; the next check turns this round. Each error names
  // the part that was not found.
  EXPECT_EQ(add_error(runner.bind_agent("worker-1", maker, "/other", "nobody", registry)),
            "agent 'nobody' not found in registry");
  EXPECT_EQ(add_error(runner.bind_agent("ghost", maker, "/other", "plan", registry)),
            "member 'ghost' not found in team 'crew'");
  // A member that already has an executor can be bound again.
  EXPECT_EQ(add_error(runner.bind_agent("worker-1", maker, "/other", "plan", registry)), "no error");

  TeamRunner bare(AgentTeam("crew", quick()));
  EXPECT_EQ(add_error(bare.add_lead("general")), "no default agent context; use TeamRunner::with_agent");
  // The missing context is found before the team is touched, so no lead without an executor is
  // left behind.
  EXPECT_EQ(bare.team().member_count(), 0u);
}

}  // namespace
}  // namespace uruz
