// The text of a side question: its fixed system prompt, the description of what
// the session is doing right now (running tools, confirmations, queue, external
// tasks, saved tasks), and the message list the model is asked with. Plain
// functions over values the session gathers; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hitl/confirmation_manager.hpp"
#include "llm/message.hpp"
#include "llm/response.hpp"
#include "planning/plan.hpp"
#include "session/run_forwarding.hpp"

namespace uruz {

// The answer to a side question.
struct BtwResult {
  // The question, trimmed at both ends.
  std::string question;
  // The reply's text blocks joined without separator.
  std::string answer;
  TokenUsage usage;
};

// The system prompt of every side question.
const std::string& btw_system_prompt();

// The session's lane queue as the runtime context shows it.
struct BtwQueueState {
  struct Lane {
    std::string name;  // Control, Query, Execute or Generate
    uint64_t active = 0;
    uint64_t pending = 0;
    std::string handler;  // Internal, External or Hybrid
  };
  uint64_t total_active = 0;
  uint64_t total_pending = 0;
  uint64_t external_pending = 0;
  std::vector<Lane> lanes;
};

// One external task waiting for the host.
struct BtwExternalTask {
  std::string command_type;
  std::string lane;  // the lane's name
  uint64_t remaining_ms = 0;
  Json payload;
};

// What the session is doing, gathered for one side question.
struct BtwRuntimeState {
  std::map<std::string, RunningTool> running_tools;
  uint64_t now_ms = 0;
  std::vector<PendingConfirmationInfo> confirmations;
  std::optional<BtwQueueState> queue;  // none without a lane queue
  std::vector<BtwExternalTask> external_tasks;
  std::vector<Task> tracked_tasks;  // from the session's saved copy
};

// The sections that have lines, joined by an empty line; empty when none has.
std::string format_btw_runtime_context(const BtwRuntimeState& state);

// The history, then (when either context is non-empty) one user message carrying
// the session's and the host's context as background, then the question.
std::vector<Message> btw_messages(std::vector<Message> history, const std::string& session_context,
                                  const std::optional<std::string>& host_context, const std::string& question);

}  // namespace uruz
