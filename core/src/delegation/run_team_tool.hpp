// The tool "run_team": works a goal through a lead, a worker and a reviewer whose
// every prompt is a child run of the session's task executor, and answers with the
// done and rejected tasks. Registered as a built-in tool of every session beside
// "task"; any task may call it, several at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/agent_executor.hpp"
#include "delegation/task_executor.hpp"
#include "tools/tool.hpp"

namespace uruz {

struct TeamRunResult;

struct RunTeamParams {
  std::string goal;
  std::string lead_agent = "general";
  std::string worker_agent = "general";
  std::string reviewer_agent = "general";
  std::optional<uint64_t> max_steps;  // null is unset
};

// An object (unknown keys skipped; the agent names must be strings) or an array of
// all five values. Throws JsonReadError.
RunTeamParams run_team_params_from_json(const JsonNode& node);
Json run_team_params_schema();

// One team member: each prompt is a permissive child run of `agent`, labelled
// "team-member", whose output is the reply (a failed child answers "Task failed:
// {}"). Throws CodeError (Internal) for an unknown agent type.
class MemberExecutor final : public AgentExecutor {
 public:
  MemberExecutor(std::optional<uint64_t> max_steps, std::string agent, TaskExecutorPtr task_executor,
                 TaskEvents event_sender, std::shared_ptr<const ToolCallGuards> caller);

  asio::awaitable<std::string> execute(std::string prompt) override;

 private:
  std::optional<uint64_t> max_steps_;
  std::string agent_;
  TaskExecutorPtr task_executor_;
  TaskEvents event_sender_;
  std::shared_ptr<const ToolCallGuards> caller_;
};

// The tool's answer: a count line, a "[DONE]" block per done task with its result
// ("(no result)" when it has none), then a "[REJECTED]" line per rejected task.
std::string team_run_summary(const TeamRunResult& result);

class RunTeamTool final : public Tool {
 public:
  explicit RunTeamTool(TaskExecutorPtr executor);

  std::string name() const override;
  std::string description() const override;
  Json parameters() const override;
  // Fails with "Invalid run_team parameters" and "Team run failed", the cause
  // after each, and with the nesting limit's refusal (delegation/nested_run.hpp).
  asio::awaitable<ToolOutput> execute(Json args, ToolContext ctx) override;

 private:
  TaskExecutorPtr executor_;
};

}  // namespace uruz
