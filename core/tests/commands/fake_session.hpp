// A CommandSession over plain fields, recording what commands asked of it.
#pragma once

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "commands/command_session.hpp"
#include "error.hpp"

namespace uruz::testing {

// Stands in for a live session: a test sets the public fields, runs a command against the object
// and reads the same fields back. The getters return the fields as they are, while clearing,
// compacting and switching models change them. The two compaction flags and the list of known
// models choose which failures a command meets.
class FakeSession final : public CommandSession {
 public:
  std::string id = "sess-0123456789";
  std::string dir = "/work/project";
  std::string current_model = "openai/gpt-4o";
  std::vector<std::string> tools;
  std::vector<std::string> history;
  uint64_t tokens = 0;
  double cost = 0.0;
  // Models the fake accepts; others are refused as the session would.
  std::vector<std::string> known_models = {"openai/gpt-4o", "anthropic/claude-sonnet-4-20250514"};
  bool compaction_fails = false;
  // The compaction's wait is cancelled, as a time-out or a lost race cancels it.
  bool compaction_cancelled = false;
  int compactions = 0;

  std::string session_id() const override { return id; }
  std::string workspace() const override { return dir; }
  std::string model() const override { return current_model; }
  std::vector<std::string> tool_names() const override { return tools; }
  uint64_t history_len() const override { return history.size(); }
  uint64_t total_tokens() const override { return tokens; }
  double total_cost() const override { return cost; }

  uint64_t clear_history() override {
    auto n = history.size();
    history.clear();
    return n;
  }
  // As a coroutine its body runs when awaited, so the count and both errors arise then, and failed
  // tries are counted too. The outcome must be filled before the resize: five entries give 5 and
  // 3, two give 2 and 2.
  asio::awaitable<CompactionOutcome> compact() override {
    ++compactions;
    if (compaction_fails) throw CodeError::llm("summary request failed");
    if (compaction_cancelled) throw boost::system::system_error(asio::error::operation_aborted);
    CompactionOutcome outcome{history.size(), std::min<uint64_t>(history.size(), 3)};
    history.resize(outcome.after_messages);
    co_return outcome;
  }
  // A refusal leaves the current model as it was. Without a slash, npos + 1 wraps to 0, so the
  // message names the whole text as both provider and model.
  asio::awaitable<void> switch_model(std::string model) override {
    if (std::find(known_models.begin(), known_models.end(), model) == known_models.end()) {
      auto slash = model.find('/');
      throw CodeError::config(fmt::format("provider '{}' or model '{}' not found in config", model.substr(0, slash),
                                          model.substr(slash + 1)));
    }
    current_model = model;
    co_return;
  }
};

}  // namespace uruz::testing
