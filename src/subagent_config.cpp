/*
 * Makes two configuration records available to Python: `SubAgentConfig` and `AgentSlot`, which
 * takes the same arguments plus a `role`. Each constructor parses its arguments, makes a record
 * with defaults from `agent_type` and `prompt`, and then lets shared code overwrite the fields
 * that were given. That shared code works by position, so the argument lists of both constructors
 * and the list of names in `fill_common` must keep the same order. The rest is the printed form of
 * each record and the registration of the two classes.
 */
#include "subagent_config.hpp"

#include <array>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "py/args.hpp"
#include "py/text_form.hpp"
#include "py/type_builder.hpp"
#include "queue_config.hpp"

namespace uruz::py {

namespace {

// A limit of 5 gives "Some(5)" and no limit gives "None". A limit of 0 is still a limit and gives
// "Some(0)".
std::string max_steps_text(const std::optional<uint64_t>& max_steps) {
  return max_steps ? fmt::format("Some({})", *max_steps) : std::string("None");
}

// Exactly "lead", "worker" or "reviewer"; any other text means no role.
std::optional<TeamRole> role_of(std::string_view name) {
  // The comparison is by exact case, so "Lead" falls through to no role. These three names are
  // also the ones listed in the class doc.
  if (name == "lead") return TeamRole::Lead;
  if (name == "worker") return TeamRole::Worker;
  if (name == "reviewer") return TeamRole::Reviewer;
  return std::nullopt;
}

// The constructor arguments both classes share, after `agent_type` and `prompt`
// (and the slot's `role`), in their order.
constexpr size_t kCommon = 10;

// Converts the shared arguments into `record` (a SubAgentConfig or an AgentSlot,
// made with its defaults). None, like an absent argument, keeps the default,
// except for `permissive`, which takes only a bool.
template <class Record>
void fill_common(Record& record, const std::array<PyObject*, kCommon>& args) {
  // The names are bound by position, and all ten have the same type. Swapping two of them here or
  // in a signature would still compile and would fill the wrong fields.
  auto [description, permissive, permissive_deny, max_steps, timeout_ms, parent_id, workspace, agent_dirs, skill_dirs,
        lane_config] = args;
  // A null pointer means the argument was absent, and `Py_None` means the caller wrote None.
  // Fields tested with `given` treat both as "keep the default"; those tested for null alone pass
  // None on to `from_py`.
  auto given = [](PyObject* arg) { return arg && arg != Py_None; };
  if (given(description)) from_py(description, "description", record.description);
  // Tested for null only, so an explicit None goes to the bool conversion and is not taken as "use
  // the default".
  if (permissive) from_py(permissive, "permissive", record.permissive);
  if (given(permissive_deny)) from_py(permissive_deny, "permissive_deny", record.permissive_deny);
  // None may pass through here because an optional field can represent it as empty. The same test
  // is used for the other settings documented as "or None".
  if (max_steps) from_py(max_steps, "max_steps", record.max_steps);
  if (timeout_ms) from_py(timeout_ms, "timeout_ms", record.timeout_ms);
  if (parent_id) from_py(parent_id, "parent_id", record.parent_id);
  // `decltype` makes the conversion follow the field's own type, so one helper serves the single
  // workspace text and the directory fields below. These fields go through the OS-text conversion,
  // as do their property setters.
  if (given(workspace)) record.workspace = extract_os_text<decltype(record.workspace)>(workspace, "workspace");
  if (given(agent_dirs)) record.agent_dirs = extract_os_text<decltype(record.agent_dirs)>(agent_dirs, "agent_dirs");
  if (given(skill_dirs)) record.skill_dirs = extract_os_text<decltype(record.skill_dirs)>(skill_dirs, "skill_dirs");
  if (lane_config) from_py(lane_config, "lane_config", record.lane_config);
}

// Copies the ten shared arguments starting at index `From`. With <12, 2> these are indexes 2 to
// 11, and with <13, 3> they are 3 to 12. `From` + `kCommon` must not exceed `N`, or the loop reads
// past the end of `args`; nothing here checks that.
template <size_t N, size_t From>
std::array<PyObject*, kCommon> common_of(const std::array<PyObject*, N>& args) {
  std::array<PyObject*, kCommon> out{};
  for (size_t i = 0; i < kCommon; ++i) out[i] = args[From + i];
  return out;
}

// Any conversion that throws does so before `make_object`, so no half-filled Python object is
// created.
PyObject* new_config(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    // The order of the names sets the indexes used below: the two required ones first, then the
    // ten that `fill_common` expects. A new shared argument means changing this list, the one in
    // `new_slot`, `kCommon`, the bindings in `fill_common` and both signature texts.
    static constexpr Signature<12> kSig{
        "SubAgentConfig",
        {"agent_type", "prompt", "description", "permissive", "permissive_deny", "max_steps", "timeout_ms", "parent_id",
         "workspace", "agent_dirs", "skill_dirs", "lane_config"},
        2};
    auto parsed = kSig.parse(args, kwargs);
    auto agent_type = extract<std::string>(parsed[0], "agent_type");
    auto prompt = extract<std::string>(parsed[1], "prompt");
    // `make` supplies the defaults, so it must run before `fill_common`, which leaves the fields
    // of absent arguments alone.
    SubAgentConfig config = SubAgentConfig::make(std::move(agent_type), std::move(prompt));
    fill_common(config, common_of<12, 2>(parsed));
    return make_object(std::move(config), type);
  });
}

PyObject* new_slot(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    // `role` sits at index 2, between the required pair and the shared ten, so the shared part
    // starts at 3 here and not at 2.
    static constexpr Signature<13> kSig{
        "AgentSlot",
        {"agent_type", "prompt", "role", "description", "permissive", "permissive_deny", "max_steps", "timeout_ms",
         "parent_id", "workspace", "agent_dirs", "skill_dirs", "lane_config"},
        2};
    auto parsed = kSig.parse(args, kwargs);
    auto agent_type = extract<std::string>(parsed[0], "agent_type");
    auto prompt = extract<std::string>(parsed[1], "prompt");
    std::optional<std::string> role;
    // Stays empty when the argument is absent or None. The text is converted before the slot is
    // made, so a `role` of the wrong type is reported ahead of errors in the shared arguments.
    if (parsed[2]) from_py(parsed[2], "role", role);
    AgentSlot slot = AgentSlot::make(std::move(agent_type), std::move(prompt));
    fill_common(slot, common_of<13, 3>(parsed));
    // Text that `role_of` does not know raises nothing: role="manager" gives a slot without a
    // role, the same as None. With no text given, the role set by `make` stays.
    if (role) slot.role = role_of(*role);
    return make_object(std::move(slot), type);
  });
}

constexpr const char* kSlotDoc =
    "Unified agent slot \xe2\x80\x94 used for both standalone subagents and team members.\n\n"
    "When `role` is None the slot describes a standalone subagent.\n"
    "Valid role values: \"lead\", \"worker\", \"reviewer\".";

}  // namespace

// Shows three of the fields only, so two configurations that differ in, say, `prompt` or
// `workspace` can print the same text.
std::string repr(const SubAgentConfig& config) {
  return fmt::format("SubAgentConfig(agent_type={}, permissive={}, max_steps={})", debug_form(config.agent_type),
                     bool_text(config.permissive), max_steps_text(config.max_steps));
}

std::string repr(const AgentSlot& slot) {
  // The role is turned back into its name and wrapped like the step limit. A slot without a role
  // prints role=None, with no quotes, which sets it apart from a text value.
  std::string role = slot.role ? fmt::format("Some({})", debug_form(team_role_name(*slot.role))) : "None";
  return fmt::format("AgentSlot(agent_type={}, role={}, permissive={}, max_steps={})", debug_form(slot.agent_type),
                     role, bool_text(slot.permissive), max_steps_text(slot.max_steps));
}

void add_subagent_config(PyObject* module) {
  using T = SubAgentConfig;
  // The size and the deallocator come from the same `T` that `new_config` passes to `make_object`;
  // the three must stay together.
  TypeBuilder builder("SubAgentConfig", "SubAgent configuration for orchestrator.", sizeof(Object<T>), dealloc<T>);
  // `repr` names a set of overloads, and the `T` beside it selects the one for this record. Each
  // property reads and writes one field directly. `workspace`, `agent_dirs` and `skill_dirs` use
  // the OS-text setter, so that assignment converts in the same way as the constructor does.
  builder
      .constructor(new_config,
                   "(agent_type, prompt, description=None, permissive=False, permissive_deny=None, max_steps=None, "
                   "timeout_ms=None, parent_id=None, workspace=None, agent_dirs=None, skill_dirs=None, "
                   "lane_config=None)")
      .slot(Py_tp_repr, reinterpret_cast<void*>(repr_slot_of<T, repr>))
      .property("agent_type", get_field<&T::agent_type>, set_field<&T::agent_type>, "Agent type to run.")
      .property("description", get_field<&T::description>, set_field<&T::description>, "Short description.")
      .property("prompt", get_field<&T::prompt>, set_field<&T::prompt>, "The task prompt.")
      .property("permissive", get_field<&T::permissive>, set_field<&T::permissive>,
                "Allow tool calls without asking, except denied ones.")
      .property("permissive_deny", get_field<&T::permissive_deny>, set_field<&T::permissive_deny>,
                "Deny rules that hold when permissive.")
      .property("max_steps", get_field<&T::max_steps>, set_field<&T::max_steps>, "Step limit, or None.")
      .property("timeout_ms", get_field<&T::timeout_ms>, set_field<&T::timeout_ms>,
                "Time limit in milliseconds, or None.")
      .property("parent_id", get_field<&T::parent_id>, set_field<&T::parent_id>, "Parent id, or None.")
      .property("workspace", get_field<&T::workspace>, set_os_text_field<&T::workspace>, "Workspace directory.")
      .property("agent_dirs", get_field<&T::agent_dirs>, set_os_text_field<&T::agent_dirs>,
                "Extra directories of agent definitions.")
      .property("skill_dirs", get_field<&T::skill_dirs>, set_os_text_field<&T::skill_dirs>,
                "Extra directories of skills.")
      .property("lane_config", get_field<&T::lane_config>, set_field<&T::lane_config>,
                "Lane queue settings of the sub-agent's session, or None.");
  add_class<T>(module, builder);
}

void add_agent_slot(PyObject* module) {
  using T = AgentSlot;
  TypeBuilder builder("AgentSlot", kSlotDoc, sizeof(Object<T>), dealloc<T>);
  // The signature text puts `role` third, as the parser in `new_slot` does. This matters to
  // callers who pass arguments by position: the third one is `role` here but `description` in
  // `SubAgentConfig`.
  builder
      .constructor(new_slot,
                   "(agent_type, prompt, role=None, description=None, permissive=False, permissive_deny=None, "
                   "max_steps=None, timeout_ms=None, parent_id=None, workspace=None, agent_dirs=None, "
                   "skill_dirs=None, lane_config=None)")
      .slot(Py_tp_repr, reinterpret_cast<void*>(repr_slot_of<T, repr>));
  add_class<T>(module, builder);
}

}  // namespace uruz::py
