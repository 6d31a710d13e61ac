/*
 * Lets a host build a team by hand and give it away once. A call on a Team checks its arguments
 * first, then takes the team lock through lock_team, looks whether the cell still holds an engine
 * team, and works on it under that lock. take_team goes the same way but empties the cell, and the
 * empty optional is what the other calls test for. TeamConfig is a plain record without a lock;
 * new_team copies it, so changing the config object afterwards does not alter a team already
 * built.
 */
#include "team.hpp"

#include <fmt/format.h>

#include "py/args.hpp"
#include "py/blocking.hpp"
#include "team_board.hpp"

namespace uruz::py {

namespace {

// The team lock, taken after refusing on the runtime's threads: its holders keep
// the interpreter lock, so the wait is short, but such a thread must not wait at all.
std::unique_lock<std::mutex> lock_team(TeamCell& cell) {
  refuse_on_runtime_thread();
  // The caller keeps the returned lock in a local variable, so an error raised while it lives, as
  // by raise_consumed, releases the mutex on the way out.
  return std::unique_lock(cell.mutex);
}

// A plain reference is enough: the caller's reference to `self` keeps the PyTeam alive during the
// call, and its cell pointer is not changed after construction.
TeamCell& cell_of(PyObject* self) { return *native<PyTeam>(self).cell; }

[[noreturn]] void raise_consumed() { raise(PyExc_RuntimeError, "Team has been consumed by a TeamRunner"); }

// The match is exact: "worker" gives Worker, while "Worker" raises the ValueError with that text
// in it.
TeamRole parse_role(std::string_view text) {
  if (text == "lead") return TeamRole::Lead;
  if (text == "worker") return TeamRole::Worker;
  if (text == "reviewer") return TeamRole::Reviewer;
  raise(PyExc_ValueError, fmt::format("Invalid role '{}'. Expected: lead, worker, reviewer", text));
}

std::string config_repr(const TeamConfig& config) {
  return fmt::format("TeamConfig(max_tasks={}, max_rounds={}, poll_interval_ms={})", config.max_tasks,
                     config.max_rounds, config.poll_interval_ms);
}

// An argument left out keeps the record's own default: TeamConfig(max_rounds=3) changes one field
// and leaves three. An explicit None is not treated as left out but goes to the conversion like
// any other value. A channel_buffer of 0 is accepted here and refused by new_team, which also
// catches a 0 assigned later through the setter.
PyObject* new_config(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static constexpr Signature<4> kSig{
        "TeamConfig", {"max_tasks", "channel_buffer", "max_rounds", "poll_interval_ms"}, 0};
    auto [max_tasks, channel_buffer, max_rounds, poll_interval_ms] = kSig.parse(args, kwargs);
    TeamConfig config;
    if (max_tasks) config.max_tasks = extract<size_t>(max_tasks, "max_tasks");
    if (channel_buffer) config.channel_buffer = extract<size_t>(channel_buffer, "channel_buffer");
    if (max_rounds) config.max_rounds = extract<size_t>(max_rounds, "max_rounds");
    if (poll_interval_ms) config.poll_interval_ms = extract<uint64_t>(poll_interval_ms, "poll_interval_ms");
    // Passing `type` on lets a Python subclass get an instance of its own class.
    return make_object(config, type);
  });
}

PyObject* new_team(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static constexpr Signature<2> kSig{"Team", {"name", "config"}, 1};
    auto [name_arg, config_arg] = kSig.parse(args, kwargs);
    auto name = extract<std::string>(name_arg, "name");
    TeamConfig config;
    // Here None does mean "not given", matching the config=None in the signature.
    if (config_arg && config_arg != Py_None) from_py(config_arg, "config", config);
    // A member's mailbox needs room for at least one message.
    if (config.channel_buffer == 0) raise(PyExc_ValueError, "channel_buffer must be greater than 0");
    // The cell is made in place and shared by pointer because a std::mutex can be neither copied
    // nor moved. Filling it needs no lock, as nothing else knows the cell yet.
    auto cell = std::make_shared<TeamCell>();
    cell->team.emplace(std::move(name), config);
    return make_object(PyTeam{std::move(cell)}, type);
  });
}

PyObject* add_member(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static constexpr Signature<2> kSig{"add_member", {"member_id", "role"}, 2};
    auto [id_arg, role_arg] = kSig.parse(args, kwargs);
    auto member_id = extract<std::string>(id_arg, "member_id");
    auto role_name = extract<std::string>(role_arg, "role");
    // Parsed before the lock and the consumed test, so a wrong role raises ValueError even on a
    // consumed team, and no argument is converted while the lock is held.
    const TeamRole role = parse_role(role_name);
    TeamCell& cell = cell_of(self);
    auto lock = lock_team(cell);
    if (!cell.team) raise_consumed();
    cell.team->add_member(member_id, role);
    return Ref::borrow(Py_None);
  });
}

PyObject* remove_member(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    auto member_id = str_argument("remove_member", "member_id", args, kwargs);
    TeamCell& cell = cell_of(self);
    auto lock = lock_team(cell);
    // A consumed team answers False, the same as for a member that was not found.
    return to_py(cell.team ? cell.team->remove_member(member_id) : false);
  });
}

PyObject* member_count(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    parse_no_arguments("member_count", args, kwargs);
    TeamCell& cell = cell_of(self);
    auto lock = lock_team(cell);
    // A consumed team counts as 0 members, whatever it had before.
    return to_py(uint64_t{cell.team ? cell.team->member_count() : 0});
  });
}

PyObject* task_board(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    parse_no_arguments("task_board", args, kwargs);
    TeamCell& cell = cell_of(self);
    auto lock = lock_team(cell);
    // No neutral answer exists for a board, so this raises. A host that wants to inspect tasks
    // during a run has to fetch the board before it creates the TeamRunner.
    if (!cell.team) raise_consumed();
    auto board = cell.team->task_board();
    // `board` is a shared pointer of its own by now, so the Python object can be made without the
    // team lock.
    lock.unlock();
    return make_task_board(std::move(board));
  });
}

// Printing takes the team lock too, so it is also refused on the runtime's threads. A team with
// three members gives, for example, Team(name='refactor-auth', members=3).
PyObject* team_repr(PyObject* self) {
  return guard([&] {
    TeamCell& cell = cell_of(self);
    auto lock = lock_team(cell);
    if (!cell.team) return to_py(std::string_view("Team(consumed)"));
    return to_py(fmt::format("Team(name='{}', members={})", cell.team->name(), cell.team->member_count()));
  });
}

// The defaults quoted here and in the signature in add_team_config are text only; new_config takes
// the real ones from the TeamConfig record. A change of default has to be made in all three
// places.
constexpr const char* kConfigDoc =
    "Team configuration.\n\n"
    "Args:\n"
    "    max_tasks: Maximum concurrent tasks on the board (default: 50)\n"
    "    channel_buffer: Message channel buffer size (default: 128)\n"
    "    max_rounds: Maximum coordinator rounds before run_until_done exits (default: 10)\n"
    "    poll_interval_ms: Worker/Reviewer polling interval in ms (default: 200)";

constexpr const char* kTeamDoc =
    "Multi-agent team coordinator.\n\n"
    "Create the team, add members, then pass it to `TeamRunner` to execute.\n\n"
    "Args:\n"
    "    name: Team name\n"
    "    config: Optional `TeamConfig` (uses defaults if not provided)\n\n"
    "Example::\n\n"
    "    team = Team(\"refactor-auth\")\n"
    "    team.add_member(\"lead\", \"lead\")\n"
    "    team.add_member(\"worker-1\", \"worker\")\n"
    "    team.add_member(\"reviewer\", \"reviewer\")\n"
    "    runner = TeamRunner(team)\n"
    "    runner.bind_session(\"lead\", agent.session(\".\"))\n"
    "    result = runner.run_until_done(\"Refactor the auth module\")";

constexpr const char* kAddMemberDoc =
    "Add a member to the team.\n\n"
    "Args:\n"
    "    member_id: Unique member identifier\n"
    "    role: One of \"lead\", \"worker\", \"reviewer\"";

}  // namespace

AgentTeam take_team(PyObject* team) {
  auto* py_team = native_if<PyTeam>(team);
  // conversion_error does not return, which is why py_team can be dereferenced on the next line.
  if (!py_team) conversion_error("team", team, "Team");
  TeamCell& cell = *py_team->cell;
  auto lock = lock_team(cell);
  // The test and the move happen under one lock, so when two runners are given the same Team, one
  // gets it and the other ends here.
  if (!cell.team) raise(PyExc_RuntimeError, "Team has already been consumed by another TeamRunner");
  AgentTeam taken = std::move(*cell.team);
  // Moving out of an optional leaves it engaged with a moved-from team inside. Without the reset,
  // the other methods would still see a team and work on that remainder.
  cell.team.reset();
  return taken;
}

void add_team_config(PyObject* module) {
  using T = TeamConfig;
  TypeBuilder builder("TeamConfig", kConfigDoc, sizeof(Object<T>), dealloc<T>);
  // The fields stay writable after construction, and a new value counts for teams created from
  // then on.
  builder.constructor(new_config, "(max_tasks=50, channel_buffer=128, max_rounds=10, poll_interval_ms=200)")
      .slot(Py_tp_repr, reinterpret_cast<void*>(repr_slot_of<T, config_repr>))
      .property("max_tasks", get_field<&T::max_tasks>, set_field<&T::max_tasks>, nullptr)
      .property("channel_buffer", get_field<&T::channel_buffer>, set_field<&T::channel_buffer>, nullptr)
      .property("max_rounds", get_field<&T::max_rounds>, set_field<&T::max_rounds>, nullptr)
      .property("poll_interval_ms", get_field<&T::poll_interval_ms>, set_field<&T::poll_interval_ms>, nullptr);
  add_class<T>(module, builder);
}

void add_team(PyObject* module) {
  using T = PyTeam;
  TypeBuilder builder("Team", kTeamDoc, sizeof(Object<T>), dealloc<T>);
  builder.constructor(new_team, "(name, config=None)")
      .slot(Py_tp_repr, reinterpret_cast<void*>(team_repr))
      .method("add_member", add_member, "($self, member_id, role)", kAddMemberDoc)
      .method("remove_member", remove_member, "($self, member_id)",
              "Remove a member from the team. Returns True if the member was found.")
      .method("member_count", member_count, "($self)", "Number of registered members.")
      .method("task_board", task_board, "($self)",
              "Get the shared task board (can be used to inspect tasks after creation).");
  add_class<T>(module, builder);
}

}  // namespace uruz::py
