/*
 * Runs a team of agents on one goal: the lead splits the goal into tasks, workers claim and
 * execute them from a shared board, and a reviewer approves or rejects the results. Members must
 * be added or bound to executors before the run, since the run looks the executors up by member id
 * at its start. Within a round all workers finish before the reviewer begins, and another round
 * follows while rejected tasks remain, up to a limit. Tasks and verdicts pass between the roles
 * through the board, not through the mailboxes.
 */
#include "agent_teams/team_runner.hpp"

#include <chrono>
#include <exception>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "error.hpp"
#include "log.hpp"
#include "path_rules.hpp"
#include "runtime/task_set.hpp"
#include "runtime/time.hpp"
#include "subagent/agent_definition.hpp"
#include "text/ascii_space.hpp"

namespace uruz {

namespace {

CodeError runner_error(std::string text) { return CodeError::internal(Error(std::move(text))); }

// Goes on searching after the inserted text, so a replacement that contains the pattern is not
// expanded again: replacing "a" with "aa" in "aba" gives "aabaa". The pattern must not be empty,
// or the search would match everywhere and not advance properly.
std::string replace_all(std::string text, std::string_view from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// One worker: claims tasks and hands in their results until nothing is left, or
// after `max` idle polls in a row.
asio::awaitable<void> run_worker(std::string member_id, std::shared_ptr<AgentExecutor> executor,
                                 std::shared_ptr<TeamTaskBoard> board, runtime::Millis poll, size_t max) {
  size_t idle = 0;
  while (true) {
    if (std::optional<TeamTask> task = board->claim(member_id)) {
      // The limit is on idle polls in a row, so each claimed task starts the count afresh.
      idle = 0;
      std::string text;
      try {
        auto work = executor->execute(task->description);
        text = co_await std::move(work);
      } catch (const boost::system::system_error& e) {
        // The run is being cancelled: the worker stops with it.
        if (e.code() == asio::error::operation_aborted) throw;
        text = fmt::format("execution error: {}", e.what());
      } catch (const std::exception& e) {
        text = fmt::format("execution error: {}", e.what());
      }
      // A failed execution is handed in too, with the error text as its result, so the claimed
      // task does not stay with a worker that has moved on.
      board->complete(task->id, std::move(text));
      continue;
    }
    if (!board->stats().outstanding()) co_return;
    // With a limit of 10 and a poll of 200 ms, a worker sleeps nine times, about 1.8 s, and leaves
    // on the tenth idle poll.
    if (++idle >= max) co_return;
    co_await runtime::sleep(poll);
  }
}

// The reviewer: one verdict on every task in review, then polls while anything is
// outstanding; gives its count of polls.
asio::awaitable<uint64_t> run_reviewer(std::shared_ptr<AgentExecutor> executor, std::shared_ptr<TeamTaskBoard> board,
                                       runtime::Millis poll, size_t max) {
  uint64_t count = 0;
  while (true) {
    for (const TeamTask& task : board->by_status(TeamTaskStatus::InReview)) {
      std::string reply;
      try {
        auto review = executor->execute(reviewer_prompt(task.description, task.result.value_or("")));
        reply = co_await std::move(review);
      } catch (const boost::system::system_error& e) {
        // An aborted operation means the run is being cancelled, which must not be recorded as a
        // verdict on the task.
        if (e.code() == asio::error::operation_aborted) throw;
        // This text does not start with "APPROVED", so a review that fails to run counts as a
        // rejection.
        reply = "REJECTED: execution error";
      } catch (const std::exception&) {
        reply = "REJECTED: execution error";
      }
      if (review_approves(reply)) board->approve(task.id);
      else board->reject(task.id);
      auto executor_here = co_await asio::this_coro::executor;
      // Posting to its own executor suspends the reviewer after each verdict, giving other work
      // queued there a turn.
      co_await asio::post(executor_here, asio::use_awaitable);
    }
    if (!board->stats().outstanding()) co_return count;
    // Counts only passes that found work still outstanding; if everything is settled after the
    // first pass, the result is 0.
    if (++count >= max) co_return count;
    co_await runtime::sleep(poll);
  }
}

}  // namespace

std::string lead_prompt(const std::string& goal) {
  // The doubled braces are fmt escapes and come out as single ones in the prompt's JSON example.
  return fmt::format(
      "You are the lead agent in a team. Your goal is: {}\n\nDecompose this goal into concrete, self-contained tasks "
      "for your team workers.\nEach task should be independently executable by an AI coding agent.\n\nRespond with "
      "ONLY valid JSON in this exact format:\n{{\"tasks\": [\"task description 1\", \"task description 2\", "
      "...]}}\n\nNo markdown, no explanation, just the JSON.\n",
      goal);
}

std::string reviewer_prompt(const std::string& description, const std::string& result) {
  // A plain string, not a fmt format: the braces are markers that replace_all fills in.
  std::string text =
      "Review the following completed task:\n\nTask: {task}\nResult: {result}\n\nIf the result satisfactorily "
      "completes the task, respond with \"APPROVED: <brief reason>\".\nIf the result is incomplete or incorrect, "
      "respond with \"REJECTED: <specific feedback for improvement>\".\n";
  text = replace_all(std::move(text), "{task}", description);
  return replace_all(std::move(text), "{result}", result);
}

// Only the start of the trimmed reply counts, and case matters: "  APPROVED: fine" passes, while
// "Approved" or "Result: APPROVED" is a rejection.
bool review_approves(const std::string& reply) { return text::trim_ascii_space(reply).starts_with("APPROVED"); }

TeamRunner::TeamRunner(AgentTeam team) : team_(std::move(team)) {}

TeamRunner TeamRunner::with_agent(AgentTeam team, std::shared_ptr<MemberSessionMaker> agent, std::string workspace,
                                  std::shared_ptr<AgentRegistry> registry) {
  TeamRunner runner(std::move(team));
  runner.context_ = DefaultAgentContext{std::move(workspace), std::move(agent), std::move(registry)};
  return runner;
}

asio::awaitable<std::shared_ptr<AgentExecutor>> TeamRunner::create_session_from_default(
    std::string agent_name, std::optional<TeamMemberOptions> options) const {
  if (!context_) throw runner_error("no default agent context; use TeamRunner::with_agent");
  std::optional<AgentDefinition> definition = context_->registry->get(agent_name);
  if (!definition) throw runner_error(fmt::format("agent '{}' not found in registry", shown_path(agent_name)));
  // Must be read before the options are moved into the session call below. A member's own
  // workspace wins over the default one.
  std::string workspace = options && options->workspace ? *options->workspace : context_->workspace;
  // A local copy of the pointer keeps the session maker alive until the opening has finished.
  auto agent = context_->agent;
  auto opening = agent->session_for_agent(std::move(workspace), std::move(*definition), std::move(options));
  co_return co_await std::move(opening);
}

asio::awaitable<void> TeamRunner::add(std::string member_id, TeamRole role, std::string agent_name,
                                      std::optional<TeamMemberOptions> options) {
  auto making = create_session_from_default(std::move(agent_name), std::move(options));
  // The session is opened before the team is touched, so a failure here adds no member and leaves
  // the existing ones as they were.
  std::shared_ptr<AgentExecutor> session = co_await std::move(making);
  team_.add_member(member_id, role);
  executors_[member_id] = std::move(session);
}

asio::awaitable<void> TeamRunner::add_lead(std::string agent_name, std::optional<TeamMemberOptions> options) {
  // The id is fixed, so adding a second lead replaces the first one and its executor; the same
  // holds for the reviewer.
  auto adding = add("lead", TeamRole::Lead, std::move(agent_name), std::move(options));
  co_await std::move(adding);
}

asio::awaitable<void> TeamRunner::add_worker(std::string agent_name, std::optional<TeamMemberOptions> options) {
  // The number is taken before the first suspension, so overlapping calls on one thread get
  // different ids. An add that fails still uses up its number.
  const uint64_t n = ++worker_counter_;
  auto adding = add(fmt::format("worker-{}", n), TeamRole::Worker, std::move(agent_name), std::move(options));
  co_await std::move(adding);
}

asio::awaitable<void> TeamRunner::add_reviewer(std::string agent_name, std::optional<TeamMemberOptions> options) {
  auto adding = add("reviewer", TeamRole::Reviewer, std::move(agent_name), std::move(options));
  co_await std::move(adding);
}

asio::awaitable<void> TeamRunner::bind_agent(std::string member_id, std::shared_ptr<MemberSessionMaker> agent,
                                             std::string workspace, std::string agent_name,
                                             std::shared_ptr<AgentRegistry> registry) {
  std::optional<AgentDefinition> definition = registry->get(agent_name);
  if (!definition) throw runner_error(fmt::format("agent '{}' not found in registry", shown_path(agent_name)));
  auto opening = agent->session_for_agent(std::move(workspace), std::move(*definition), std::nullopt);
  std::shared_ptr<AgentExecutor> session = co_await std::move(opening);
  // Membership is checked only here, so an unknown member id is reported after the session has
  // been opened.
  bind_session(member_id, std::move(session));
}

void TeamRunner::bind_session(const std::string& member_id, std::shared_ptr<AgentExecutor> executor) {
  if (!team_.has_member(member_id))
    throw runner_error(
        fmt::format("member '{}' not found in team '{}'", shown_path(member_id), shown_path(team_.name())));
  executors_[member_id] = std::move(executor);
}

// Gives null for a member without an executor. The run treats that as an error for the lead,
// leaves such a worker out, and does without a review if it is the reviewer.
std::shared_ptr<AgentExecutor> TeamRunner::executor_of(const std::string& member_id) const {
  auto it = executors_.find(member_id);
  return it == executors_.end() ? nullptr : it->second;
}

asio::awaitable<TeamRunResult> TeamRunner::run_until_done(std::string goal) {
  std::vector<TeamMember> leads = team_.members_by_role(TeamRole::Lead);
  if (leads.empty()) throw runner_error("team has no Lead member");
  // Members come in id order, so with several leads the one with the smallest id is asked and the
  // others take no part.
  const std::string lead_id = leads.front().id;
  std::shared_ptr<AgentExecutor> lead = executor_of(lead_id);
  if (!lead) throw runner_error(fmt::format("no executor bound for lead member '{}'", lead_id));

  auto asking = lead->execute(lead_prompt(goal));
  std::string reply = co_await std::move(asking);
  std::vector<std::string> descriptions = parse_task_list(reply);
  const auto& board = team_.task_board();
  size_t dropped = 0;
  for (auto& description : descriptions)
    if (!board->post(std::move(description), lead_id)) ++dropped;
  if (dropped > 0) log::warn("Team board full: {} task(s) of the lead's list were not posted", dropped);

  const runtime::Millis poll(team_.config().poll_interval_ms);
  const size_t max = team_.config().max_rounds;
  // The workers and the reviewer are picked once and serve for all rounds.
  std::vector<std::pair<std::string, std::shared_ptr<AgentExecutor>>> workers;
  for (const TeamMember& member : team_.members_by_role(TeamRole::Worker))
    if (auto executor = executor_of(member.id)) workers.emplace_back(member.id, std::move(executor));
  std::shared_ptr<AgentExecutor> reviewer;
  if (auto reviewers = team_.members_by_role(TeamRole::Reviewer); !reviewers.empty())
    reviewer = executor_of(reviewers.front().id);

  TeamRunResult result;
  for (size_t round = 0; round < max; ++round) {
    runtime::TaskSet<void> tasks;
    for (const auto& [id, executor] : workers) tasks.spawn(run_worker(id, executor, board, poll, max));
    // Waits until every worker has ended, so none is still handing in results when the review
    // starts. A worker's error is logged and does not stop the run.
    while (auto outcome = co_await tasks.join_next()) {
      if (outcome->error) log::warn("Team worker ended abnormally: {}", exception_text(outcome->error));
    }
    if (reviewer) {
      auto reviewing = run_reviewer(reviewer, board, poll, max);
      // Adds up the reviewer's idle polls, not the passes of this loop.
      result.rounds += co_await std::move(reviewing);
    }
    // With nothing rejected there is no reason for another round. If the limit is reached first,
    // the tasks still rejected are returned in the result.
    if (board->stats().rejected == 0) break;
  }
  result.done_tasks = board->by_status(TeamTaskStatus::Done);
  result.rejected_tasks = board->by_status(TeamTaskStatus::Rejected);
  co_return result;
}

}  // namespace uruz
