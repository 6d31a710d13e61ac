// A team: named members, each with a role, sharing one task board, and a mailbox
// per member. The team is changed by one owner at a time (the host, or the runner
// that took it over); its board is shared and safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_teams/team_task_board.hpp"
#include "runtime/channel.hpp"

namespace uruz {

struct TeamConfig {
  size_t max_tasks = 50;            // the most tasks the board holds
  size_t channel_buffer = 128;      // capacity of each member's mailbox
  size_t max_rounds = 10;           // bound on the runner's rounds and idle polls
  uint64_t poll_interval_ms = 200;  // pause between polls of idle members
};

struct TeamMember {
  std::string id;
  TeamRole role = TeamRole::Worker;
};

// One message between members.
struct TeamMessage {
  std::string from;
  std::string to;
  std::string content;
  std::optional<std::string> task_id;
};

class AgentTeam {
 public:
  // A team without members and an empty board bounded by `config.max_tasks`.
  // Throws CodeError (Internal) "channel_buffer must be greater than 0".
  AgentTeam(std::string name, TeamConfig config);

  // Adds the member with a new mailbox; an id already present is replaced, and
  // its old mailbox closes.
  void add_member(const std::string& id, TeamRole role);
  // False when `id` is not a member.
  bool remove_member(const std::string& id);
  // The members with `role`, in id order.
  std::vector<TeamMember> members_by_role(TeamRole role) const;
  bool has_member(const std::string& id) const { return members_.count(id) > 0; }
  size_t member_count() const { return members_.size(); }
  // A sender into the member's mailbox; nullopt when `id` is not a member.
  std::optional<runtime::Sender<TeamMessage>> mailbox(const std::string& id) const;

  const std::string& name() const { return name_; }
  const TeamConfig& config() const { return config_; }
  const std::shared_ptr<TeamTaskBoard>& task_board() const { return board_; }

 private:
  std::string name_;
  std::map<std::string, TeamMember> members_;
  std::shared_ptr<TeamTaskBoard> board_;
  std::map<std::string, runtime::Sender<TeamMessage>> senders_;
  std::map<std::string, runtime::Receiver<TeamMessage>> receivers_;
  TeamConfig config_;
};

// The task descriptions of a lead's reply: the string elements of the "tasks"
// array of the JSON object between the reply's first "{" and its last "}". Throws
// CodeError (Internal) "lead response contains no JSON object: {reply}", "lead
// response JSON object is unclosed", "failed to parse lead JSON response: {cause}"
// or "lead JSON response missing 'tasks' array".
std::vector<std::string> parse_task_list(const std::string& reply);

}  // namespace uruz
