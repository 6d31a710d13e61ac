// The task board's state machine, the team's members and mailboxes, and the
// reading of a lead's task list.
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent_teams/agent_team.hpp"
#include "error.hpp"

namespace uruz {
namespace {

// "id:status:assignee:result" of a task, "-" for what it lacks.
std::string show(const std::optional<TeamTask>& task) {
  if (!task) return "none";
  return fmt::format("{}:{}:{}:{}", task->id, team_task_status_name(task->status), task->assigned_to.value_or("-"),
                     task->result.value_or("-"));
}

// The bound is checked before a number is given out, so a refused post returns nullopt and leaves
// len() alone.
TEST(TeamTaskBoard, NumbersPostsAndRefusesThemOnAFullBoardWithoutTakingANumber) {
  TeamTaskBoard board(2);
  EXPECT_EQ(board.post("a", "lead"), "task-1");
  // A post that names an assignee starts in progress, skipping the open state that claims look
  // for.
  EXPECT_EQ(board.post("b", "lead", "worker-1"), "task-2");
  EXPECT_EQ(board.post("c", "lead"), std::nullopt);
  EXPECT_EQ(board.len(), 2u);
  EXPECT_EQ(show(board.get("task-1")), "task-1:open:-:-");
  EXPECT_EQ(show(board.get("task-2")), "task-2:in_progress:worker-1:-");
  EXPECT_EQ(board.get("task-1")->posted_by, "lead");
  EXPECT_GT(board.get("task-1")->created_at, 1'700'000'000);
  // A task that has only been posted has equal times.
  EXPECT_EQ(board.get("task-1")->created_at, board.get("task-1")->updated_at);

  // Done tasks still count: the bound is on tasks ever posted.
  for (const char* id : {"task-1", "task-2"}) {
    // complete() takes task-1 straight from open, with no claim before it.
    ASSERT_TRUE(board.complete(id, "r"));
    ASSERT_TRUE(board.approve(id));
  }
  EXPECT_EQ(board.post("c", "lead"), std::nullopt);
  EXPECT_EQ(board.len(), 2u);

  // Numbers belong to each board: the refused post on the other board, made between these two,
  // does not disturb the step from task-1 to task-2.
  TeamTaskBoard roomy(3);
  roomy.post("a", "lead");
  TeamTaskBoard full(0);
  EXPECT_EQ(full.post("x", "lead"), std::nullopt);
  EXPECT_EQ(roomy.post("b", "lead"), "task-2");
}

TEST(TeamTaskBoard, ClaimTakesTheFirstOpenOrRejectedTaskAndPassesOverAssignedOnes) {
  TeamTaskBoard board(10);
  board.post("assigned", "lead", "worker-9");
  board.post("second", "lead");
  board.post("third", "lead");
  // The second task is rejected, the third open: the claim takes the second.
  ASSERT_EQ(show(board.claim("worker-1")), "task-2:in_progress:worker-1:-");
  // Handing in and rejecting puts task-2 back among the claimable tasks, ahead of task-3 because
  // it was posted first.
  board.complete("task-2", "first try");
  board.reject("task-2");
  // The new claim replaces the assignee but keeps the earlier result until another is handed in.
  EXPECT_EQ(show(board.claim("worker-2")), "task-2:in_progress:worker-2:first try");
  EXPECT_EQ(show(board.claim("worker-3")), "task-3:in_progress:worker-3:-");
  // Task-1 remains, but it is in progress for worker-9, so there is nothing to claim.
  EXPECT_EQ(board.claim("worker-4"), std::nullopt);
  EXPECT_EQ(board.by_assignee("worker-2").size(), 1u);
  // Rejection and the second claim took the task from worker-1, who is left with none.
  EXPECT_EQ(board.by_assignee("worker-1").size(), 0u);
}

TEST(TeamTaskBoard, ReviewMovesOnlyTasksInReview) {
  TeamTaskBoard board(10);
  board.post("a", "lead");
  board.claim("w");
  // In progress: neither verdict applies.
  EXPECT_FALSE(board.approve("task-1"));
  EXPECT_FALSE(board.reject("task-1"));
  // An unknown id gives false, as a wrong state does; neither throws.
  EXPECT_FALSE(board.complete("task-9", "x"));
  EXPECT_FALSE(board.approve("task-9"));

  ASSERT_TRUE(board.complete("task-1", "one"));
  ASSERT_TRUE(board.reject("task-1"));
  // Rejecting clears the assignee and keeps the result. Approving, further down, keeps both.
  EXPECT_EQ(show(board.get("task-1")), "task-1:rejected:-:one");
  // A rejected task is no longer in review, so a second verdict is refused.
  EXPECT_FALSE(board.reject("task-1"));

  board.claim("w");
  board.complete("task-1", "two");
  ASSERT_TRUE(board.approve("task-1"));
  EXPECT_EQ(show(board.get("task-1")), "task-1:done:w:two");
  // A done task handed in again is back in review with the new result.
  ASSERT_TRUE(board.complete("task-1", "three"));
  EXPECT_EQ(show(board.get("task-1")), "task-1:in_review:w:three");
}

TEST(TeamTaskBoard, CountsEachStatus) {
  TeamTaskBoard board(10);
  EXPECT_EQ(board.stats(), TaskStats{});
  // An empty board has no work left, so a caller waiting on outstanding() would stop at once.
  EXPECT_FALSE(board.stats().outstanding());
  for (int i = 0; i < 5; ++i) board.post("t", "lead");
  board.claim("w");               // task-1 in progress
  board.claim("w");               // task-2
  board.complete("task-2", "r");  // in review
  board.complete("task-3", "r");  // in review, then done
  board.approve("task-3");
  board.complete("task-4", "r");
  board.reject("task-4");
  // One task in each state: task-5 open, task-1 in progress, task-2 in review, task-3 done and
  // task-4 rejected.
  EXPECT_EQ(board.stats(), (TaskStats{1, 1, 1, 1, 1}));
  EXPECT_EQ(board.by_status(TeamTaskStatus::Done).at(0).id, "task-3");
}

TEST(TeamTaskBoard, ConcurrentClaimsNeverShareATask) {
  TeamTaskBoard board(1000);
  for (int i = 0; i < 1000; ++i) board.post("t", "lead");
  // Sized before the threads start, so the references they take stay valid, and each thread writes
  // to its own list without a lock.
  std::vector<std::vector<std::string>> claimed(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < claimed.size(); ++t) {
    // The index is captured by value because the loop changes it while earlier threads are
    // running; the list is captured by reference.
    threads.emplace_back([&board, &mine = claimed[t], t] {
      while (auto task = board.claim(fmt::format("w{}", t))) mine.push_back(task->id);
    });
  }
  // The lists may be read only after every thread has ended.
  for (auto& thread : threads) thread.join();
  std::set<std::string> all;
  size_t total = 0;
  for (const auto& ids : claimed) {
    total += ids.size();
    all.insert(ids.begin(), ids.end());
  }
  // The total counts repeats and the set does not, so 1000 in both means that no task was lost and
  // none was claimed twice.
  EXPECT_EQ(total, 1000u);
  EXPECT_EQ(all.size(), 1000u);
}

TEST(AgentTeam, RefusesAnEmptyMailboxCapacity) {
  try {
    AgentTeam team("t", TeamConfig{.channel_buffer = 0});
    FAIL() << "no error";
  } catch (const CodeError& e) {
    EXPECT_EQ(e.kind(), CodeError::Kind::Internal);
    EXPECT_STREQ(e.what(), "channel_buffer must be greater than 0");
  }
}

TEST(AgentTeam, ReplacesAMemberAddedAgainWithAFreshMailbox) {
  // The task limit is left at its default, which the next line pins at 50.
  AgentTeam team("t", TeamConfig{.channel_buffer = 1});
  EXPECT_EQ(team.task_board()->max_tasks(), 50u);
  team.add_member("m", TeamRole::Worker);
  // Held across the second add_member, so the test can tell the replaced mailbox from the new one.
  auto old_mailbox = team.mailbox("m");
  ASSERT_TRUE(old_mailbox);
  team.add_member("m", TeamRole::Reviewer);
  EXPECT_EQ(team.member_count(), 1u);
  EXPECT_TRUE(team.members_by_role(TeamRole::Worker).empty());
  ASSERT_EQ(team.members_by_role(TeamRole::Reviewer).size(), 1u);
  // The old mailbox closed with its receiver; the new one takes a message.
  EXPECT_FALSE(old_mailbox->try_send(TeamMessage{"a", "m", "hi", std::nullopt}));
  EXPECT_TRUE(team.mailbox("m")->try_send(TeamMessage{"a", "m", "hi", std::nullopt}));
  // Capacity 1: a second message waits for room.
  EXPECT_FALSE(team.mailbox("m")->try_send(TeamMessage{"a", "m", "again", std::nullopt}));

  EXPECT_FALSE(team.remove_member("absent"));
  EXPECT_TRUE(team.remove_member("m"));
  EXPECT_EQ(team.member_count(), 0u);
  // A removed member has no mailbox, and the lookup gives an empty result rather than an error.
  EXPECT_FALSE(team.mailbox("m"));
}

TEST(ParseTaskList, ReadsTheOutermostObjectsTasksOrSaysWhatIsWrong) {
  struct Case {
    std::string reply;
    std::string want;  // the tasks joined by "|", or the error text
  };
  const std::vector<Case> cases{
      {"Here you go:\n```json\n{\"tasks\": [\"a\", \"b\"]}\n```\nDone.", "a|b"},
      {R"({"tasks": [1, "only", null, ""]})", "only|"},
      {R"({"tasks": []})", ""},
      {R"({"steps": ["a"]})", "lead JSON response missing 'tasks' array"},
      {R"({"tasks": "a"})", "lead JSON response missing 'tasks' array"},
      {"} then {", "lead response JSON object is unclosed"},
      {"{ never closed", "lead response JSON object is unclosed"},
      {"no object here", "lead response contains no JSON object: no object here"},
      {R"({"tasks": ["a"]} and {"tasks": ["b"]})",
       "failed to parse lead JSON response: trailing characters at line 1 column 18"},
  };
  // The text from the first opening brace to the last closing one is parsed. In "} then {" the
  // last closing brace comes before the first opening one, so the object counts as unclosed. With
  // two objects the span covers both: the first ends at column 16, a space follows, and the stray
  // "a" of "and" is column 18.
  for (const auto& c : cases) {
    std::string got;
    try {
      auto tasks = parse_task_list(c.reply);
      // Entries that are not strings are dropped but empty strings are kept, so [1, "only", null,
      // ""] gives two tasks and joins to "only|".
      for (size_t i = 0; i < tasks.size(); ++i) got += (i ? "|" : "") + tasks[i];
    } catch (const CodeError& e) {
      EXPECT_EQ(e.kind(), CodeError::Kind::Internal);
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.reply;
  }
}

}  // namespace
}  // namespace uruz
