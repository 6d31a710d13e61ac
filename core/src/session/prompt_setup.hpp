// What one ordinary prompt of a session runs with, prepared by the prompt
// operations and handed to the blocking or streamed road. Internal to the session.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/loop.hpp"
#include "session/agent_session.hpp"

namespace uruz {

struct AgentSession::PromptSetup {
  AgentLoop loop;
  // The conversation the run starts from; for a run over caller-built messages it
  // already ends with the new user message.
  std::vector<Message> conversation;
  // The prompt the loop appends (empty for caller-built messages).
  std::string prompt;
  // Whether the run goes over caller-built messages (no session id, no prompt).
  bool from_messages = false;
  // Whether the caller gave its own history: the session history is then not written.
  bool history_given = false;
  // How many messages of `conversation` came from the history.
  size_t start_len = 0;
  // How many messages of the session history those were made from (they differ when
  // the request's pairing added or left out results).
  size_t history_len = 0;
  // A token whose cancelling also cancels the run (the drain of scheduled prompts
  // that sends it).
  std::optional<runtime::CancellationToken> parent;
};

}  // namespace uruz
