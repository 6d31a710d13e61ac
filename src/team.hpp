// `TeamConfig` and `Team`: the settings of a team, and the host's team while it
// adds and removes members by hand. A `Team` holds its engine team behind the team
// lock until a `TeamRunner` takes it over; from then on the object is consumed:
// its queries answer neutrally and the operations that need the team raise.
// Board handles taken before keep working on the same board. Lock held.
#pragma once

#include <Python.h>

#include <memory>
#include <mutex>
#include <optional>

#include "agent_teams/agent_team.hpp"
#include "py/type_builder.hpp"

namespace uruz::py {

template <>
struct ValueClass<TeamConfig> {
  static constexpr const char* name = "TeamConfig";
};

// The team lock and what it guards: the engine team, absent once consumed.
struct TeamCell {
  std::mutex mutex;
  std::optional<AgentTeam> team;
};

struct PyTeam {
  std::shared_ptr<TeamCell> cell;
};

// Takes the engine team out of the Team object `team` (TypeError naming the
// argument "team" for any other object), leaving it consumed. Raises RuntimeError
// "Team has already been consumed by another TeamRunner" when it is already
// consumed, and refuses on the runtime's threads.
AgentTeam take_team(PyObject* team);

void add_team_config(PyObject* module);
void add_team(PyObject* module);

}  // namespace uruz::py
