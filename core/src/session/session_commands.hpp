// A session as its slash commands see it: the snapshot fields and the actions of
// /clear, /compact and /model, carried out on the session. Made for one dispatch
// and dropped with it; the session must outlive it. Any thread.
#pragma once

#include "commands/command_session.hpp"

namespace uruz {

class AgentSession;

class SessionCommands final : public CommandSession {
 public:
  explicit SessionCommands(AgentSession& session) : session_(session) {}

  std::string session_id() const override;
  std::string workspace() const override;
  std::string model() const override;
  // The tools the session was made with (tools added later are offered to the
  // model but not listed here).
  std::vector<std::string> tool_names() const override;
  uint64_t history_len() const override;
  uint64_t total_tokens() const override;
  // The session keeps no cost total.
  double total_cost() const override;

  uint64_t clear_history() override;
  asio::awaitable<CompactionOutcome> compact() override;
  asio::awaitable<void> switch_model(std::string model) override;

 private:
  AgentSession& session_;
};

}  // namespace uruz
