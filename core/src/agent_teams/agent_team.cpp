/*
 * Keeps a team's members and their mailboxes in maps under the same member id, and extracts the
 * task list from a lead's free-form reply. Adding or removing a member changes all three maps
 * together, so an id has a sender and a receiver exactly while it is a member. Failures are thrown
 * as internal code errors.
 */
#include "agent_teams/agent_team.hpp"

#include <fmt/format.h>

#include "error.hpp"
#include "json/json_node.hpp"

namespace uruz {

namespace {

CodeError team_error(std::string text) { return CodeError::internal(Error(std::move(text))); }

}  // namespace

AgentTeam::AgentTeam(std::string name, TeamConfig config)
    : name_(std::move(name)), board_(std::make_shared<TeamTaskBoard>(config.max_tasks)), config_(config) {
  if (config_.channel_buffer == 0) throw team_error("channel_buffer must be greater than 0");
}

void AgentTeam::add_member(const std::string& id, TeamRole role) {
  auto [tx, rx] = runtime::channel<TeamMessage>(config_.channel_buffer);
  members_[id] = TeamMember{id, role};
  // Overwrites any entry under this id, which drops the team's ends of the previous channel.
  senders_.insert_or_assign(id, std::move(tx));
  receivers_.insert_or_assign(id, std::move(rx));
}

bool AgentTeam::remove_member(const std::string& id) {
  senders_.erase(id);
  receivers_.erase(id);
  return members_.erase(id) > 0;
}

std::vector<TeamMember> AgentTeam::members_by_role(TeamRole role) const {
  std::vector<TeamMember> out;
  for (const auto& [id, member] : members_)
    if (member.role == role) out.push_back(member);
  return out;
}

std::optional<runtime::Sender<TeamMessage>> AgentTeam::mailbox(const std::string& id) const {
  auto it = senders_.find(id);
  if (it == senders_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> parse_task_list(const std::string& reply) {
  const size_t open = reply.find('{');
  if (open == std::string::npos) throw team_error(fmt::format("lead response contains no JSON object: {}", reply));
  const size_t close = reply.rfind('}');
  if (close == std::string::npos || close < open) throw team_error("lead response JSON object is unclosed");
  JsonNode value;
  try {
    // Taking everything from the first to the last brace skips prose or code fences around the
    // object: from 'Sure: {"tasks": ["a", 3]} Done.' only the object is parsed.
    value = parse_json(std::string_view(reply).substr(open, close - open + 1));
  } catch (const JsonReadError& e) {
    throw team_error(fmt::format("failed to parse lead JSON response: {}", e.what()));
  }
  const JsonNode* tasks = value.is_object() ? value.find("tasks") : nullptr;
  if (!tasks || !tasks->is_array()) throw team_error("lead JSON response missing 'tasks' array");
  std::vector<std::string> out;
  // Elements that are not strings are skipped, so the example above gives just "a"; an empty array
  // gives an empty list, not an error.
  for (const auto& item : tasks->items)
    if (item.is_string()) out.push_back(item.string);
  return out;
}

}  // namespace uruz
