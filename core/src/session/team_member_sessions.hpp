// Team members that work through sessions of an agent: the MemberSessionMaker a
// team runner makes its members' sessions with. Opening awaits the agent's session
// construction, so it never blocks a runtime worker. Any thread.
#pragma once

#include <memory>

#include "agent_teams/team_runner.hpp"

namespace uruz {

class Agent;

// Opens sessions of `agent` for team members.
std::shared_ptr<MemberSessionMaker> member_sessions_of(std::shared_ptr<Agent> agent);

}  // namespace uruz
