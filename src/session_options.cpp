/*
 * Exposes the options record to Python as a class that is created empty and then filled through
 * properties and two methods. Most properties read and write one field of the native record
 * through templates chosen by member pointer, while the object-valued ones and the plugin list
 * have accessors of their own here. Because the record owns references to arbitrary Python
 * objects, it takes part in garbage collection, and the collector's two hooks must cover the same
 * reference fields. Registration at the end ties the constructor, hooks, properties and methods
 * into one type and adds it to the module.
 */
#include "session_options.hpp"

#include <fmt/format.h>

#include "py/args.hpp"
#include "py/text_form.hpp"
#include "py/type_builder.hpp"

namespace uruz::py {

// Shows only a part of the record. Objects and the queue configuration appear as present or
// absent, so their own repr never runs, and inline skills appear as a count.
std::string repr(const PySessionOptions& options) {
  // The nine placeholders are filled by position, so a field added to the text needs its argument
  // at the same place in the list.
  return fmt::format(
      "SessionOptions(model={}, builtin_skills={}, queue_config={}, auto_compact={}, memory_store={}, "
      "session_store={}, security_provider={}, document_parser_registry={}, inline_skills={})",
      debug_form_optional(options.model), bool_text(options.builtin_skills),
      presence_text(options.queue_config.has_value()), bool_text(options.auto_compact),
      presence_text(bool(options.memory_store)), presence_text(bool(options.session_store)),
      presence_text(bool(options.security_provider)), presence_text(bool(options.document_parser_registry)),
      options.inline_skills.size());
}

namespace {

using Options = PySessionOptions;

// The type passed in is the class being instantiated. Handing it on, instead of naming a fixed
// class, lets the new object carry that type.
PyObject* new_options(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    parse_no_arguments("SessionOptions", args, kwargs);
    // The record starts from its member initialisers: optionals and references empty, flags false,
    // lists without elements.
    return make_object(Options{}, type);
  });
}

// An object-valued property: the very object assigned, None when unset.
template <Ref Options::*Field>
PyObject* get_object(PyObject* self, void*) {
  // Each property gets its own instance of this template, with the field fixed at compile time,
  // which is why the closure pointer goes unused.
  return guard([&] {
    const Ref& value = native<Options>(self).*Field;
    // The field is copied, not moved, so the caller receives a reference of its own and the record
    // keeps the one it has.
    return value ? value : Ref::borrow(Py_None);
  });
}

// Accepts an object of any class; nothing here compares it with the class the property's doc
// names. None is stored as an empty reference, which get_object turns back into None.
template <Ref Options::*Field>
int set_object(PyObject* self, PyObject* value, void*) {
  return guard_status([&] {
    // Python calls a setter with a null value for `del opts.field`, so this has to run before the
    // value is looked at.
    refuse_delete(value);
    // The new reference is taken before the field lets go of the old one, so assigning the object
    // already held never leaves it without an owner.
    native<Options>(self).*Field = value == Py_None ? Ref() : Ref::borrow(value);
  });
}

// Builds a new list on each read. `opts.plugins.append(p)` therefore changes only that list; to
// add a plugin the host must assign a whole list back.
PyObject* get_plugins(PyObject* self, void*) {
  return guard([&] {
    const auto& plugins = native<Options>(self).plugins;
    // The list starts with null slots, so the loop has to fill each one before the list is handed
    // to Python.
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(plugins.size())));
    for (size_t i = 0; i < plugins.size(); ++i) {
      // PyList_SET_ITEM takes over the reference it is given. The copy made here supplies one for
      // the list, and the record's own stays in place.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Ref(plugins[i]).release());
    }
    return list;
  });
}

// Replaces the whole list. The new vector is completed first, so a refused value leaves the former
// plugins as they were. The classes of the elements are not checked.
int set_plugins(PyObject* self, PyObject* value, void*) {
  return guard_status([&] {
    refuse_delete(value);
    // A str is itself a sequence: without this test \"abc\" would be stored as three plugins, one
    // per character.
    if (PyUnicode_Check(value)) argument_error("value", "Can't extract `str` to `Vec`");
    // PySequence_Fast alone would take any iterable, such as a generator or a set; this test
    // limits the property to real sequences.
    if (!PySequence_Check(value)) conversion_error("value", value, "Sequence");
    // For a list or tuple this is the same object, otherwise a new list. Either way the reference
    // held here keeps the item array below alive.
    Ref seq = Ref::steal(PySequence_Fast(value, "expected a sequence"));
    std::vector<Ref> plugins;
    PyObject** items = PySequence_Fast_ITEMS(seq.get());
    // The array lends its items, so each plugin gets a reference of its own that outlasts the
    // sequence.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) plugins.push_back(Ref::borrow(items[i]));
    native<Options>(self).plugins = std::move(plugins);
  });
}

// add_persona and add_instruction: append (name, kind, content).
PyObject* add_inline_skill(const char* function, const char* kind, PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    // The final 2 is the number of required arguments, so both must be given, by position or by
    // keyword.
    Signature<2> sig{function, {"name", "content"}, 2};
    auto [name_arg, content_arg] = sig.parse(args, kwargs);
    auto name = extract<std::string>(name_arg, "name");
    auto content = extract<std::string>(content_arg, "content");
    // The name becomes one line of the skill's front matter: a line break in it
    // would add keys of the caller's choosing (allowed-tools, kind, ...).
    if (has_control_character(name)) {
      // Raised before anything is appended, so a refused name leaves the list of skills unchanged.
      // The debug form keeps the control character from breaking the message itself.
      raise(PyExc_ValueError,
            fmt::format("Invalid skill name {}: it must not contain a line break or another control character",
                        debug_form(name)));
    }
    // Names are not compared with earlier ones: adding the same name twice keeps two entries, in
    // call order.
    native<Options>(self).inline_skills.push_back({std::move(name), kind, std::move(content)});
    return Ref::borrow(Py_None);
  });
}

// The method table needs a function with the plain Python signature, so this wrapper and the next
// only fix the name used in argument errors and the kind stored with the skill.
PyObject* add_persona(PyObject* self, PyObject* args, PyObject* kwargs) {
  return add_inline_skill("add_persona", "persona", self, args, kwargs);
}

PyObject* add_instruction(PyObject* self, PyObject* args, PyObject* kwargs) {
  return add_inline_skill("add_instruction", "instruction", self, args, kwargs);
}

// Reports each reference the record owns to the collector. A new Ref field must be added here and
// in clear; left out here, a cycle running through it could not be found.
int traverse(PyObject* self, visitproc visit, void* arg) {
  const Options& options = native<Options>(self);
  // Goes through pointers because copying a Ref would change reference counts while the collector
  // is working from them.
  for (const Ref* ref : {&options.memory_store, &options.session_store, &options.security_provider,
                         &options.document_parser_registry, &options.ekt_transport}) {
    // Py_VISIT skips a null pointer, so unset fields need no test, and it returns from this
    // function at once if the visitor gives a nonzero result.
    Py_VISIT(ref->get());
  }
  for (const Ref& plugin : options.plugins) Py_VISIT(plugin.get());
  // An instance of a heap type owns a reference to its type, so the type has to be reported like
  // the fields.
  Py_VISIT(Py_TYPE(self));
  return 0;
}

// Called by the collector to break a cycle. The object may still be reached afterwards, so it is
// left as a usable record whose object fields are unset.
int clear(PyObject* self) {
  Options& options = native<Options>(self);
  // Drop each reference after unhooking it, so a destructor that runs Python
  // code finds the record consistent.
  Ref memory = std::move(options.memory_store), session = std::move(options.session_store),
      security = std::move(options.security_provider), registry = std::move(options.document_parser_registry),
      transport = std::move(options.ekt_transport);
  std::vector<Ref> plugins = std::move(options.plugins);
  // States the empty result outright. The old references now sit in the local vector and are
  // dropped only when the function returns.
  options.plugins.clear();
  return 0;
}

constexpr const char* kDoc =
    "Per-session configuration options.\n\n"
    "Pass to `agent.session(workspace, options)` to override defaults.";

constexpr const char* kAddPersonaDoc =
    "Register a persona skill programmatically.\n\n"
    "Personas replace the default role section of the system prompt.\n"
    "Only one persona is active at a time (last registered wins).\n\n"
    "Args:\n"
    "    name: Unique skill name (kebab-case recommended, e.g. \"python-expert\").\n"
    "    content: System prompt content for this persona.";

constexpr const char* kAddInstructionDoc =
    "Register an instruction skill programmatically.\n\n"
    "Instructions are injected into the system prompt at session start.\n"
    "Use this instead of skill files for simple, one-off guidance.\n\n"
    "Args:\n"
    "    name: Unique skill name (kebab-case recommended, e.g. \"type-hints\").\n"
    "    content: Markdown content describing the instruction.";

}  // namespace

// A new field needs a property line here. Ref fields go through get_object and set_object, plain
// values through get_field and set_field, and the two directory lists have a setter for OS text.
// inline_skills has no property, so from Python it grows only through the two add methods.
void add_session_options(PyObject* module) {
  using T = Options;
  // The instance size is that of the wrapper holding the record, not of the record alone, and
  // dealloc is instantiated for the same type so that the two agree.
  TypeBuilder builder("SessionOptions", kDoc, sizeof(Object<T>), dealloc<T>);
  builder.constructor(new_options, "()")
      .slot(Py_tp_repr, reinterpret_cast<void*>(repr_slot<T>))
      .gc(traverse, clear)
      .property("model", get_field<&T::model>, set_field<&T::model>,
                "Override the default model.\n\nFormat: \"provider/model\"")
      .property("builtin_skills", get_field<&T::builtin_skills>, set_field<&T::builtin_skills>,
                "Enable built-in skills.")
      .property("skill_dirs", get_field<&T::skill_dirs>, set_os_text_field<&T::skill_dirs>,
                "Extra directories to scan for skill files.")
      .property("agent_dirs", get_field<&T::agent_dirs>, set_os_text_field<&T::agent_dirs>,
                "Extra directories to scan for agent files.")
      .property("queue_config", get_field<&T::queue_config>, set_field<&T::queue_config>,
                "Optional queue configuration for lane-based tool execution.")
      .property("auto_compact", get_field<&T::auto_compact>, set_field<&T::auto_compact>,
                "Enable auto-compaction when context window fills up.")
      .property("auto_compact_threshold", get_field<&T::auto_compact_threshold>, set_field<&T::auto_compact_threshold>,
                "Context usage threshold (0.0\u20131.0) to trigger auto-compaction.")
      .property("memory_store", get_object<&T::memory_store>, set_object<&T::memory_store>,
                "Long-term memory store backend.\n\n"
                "Assign a ``FileMemoryStore``: ``opts.memory_store = FileMemoryStore('./memory')``")
      .property("session_store", get_object<&T::session_store>, set_object<&T::session_store>,
                "Session persistence store backend.\n\n"
                "Assign a ``FileSessionStore`` (persists to disk): "
                "``opts.session_store = FileSessionStore('./sessions')``\n"
                "or a ``MemorySessionStore`` (ephemeral): ``opts.session_store = MemorySessionStore()``")
      .property("security_provider", get_object<&T::security_provider>, set_object<&T::security_provider>,
                "Security provider.\n\n"
                "Assign a ``DefaultSecurityProvider`` to enable taint tracking and output sanitisation: "
                "``opts.security_provider = DefaultSecurityProvider()``")
      .property("document_parser_registry", get_object<&T::document_parser_registry>,
                set_object<&T::document_parser_registry>,
                "Document parser registry override.\n\n"
                "Assign a ``DocumentParserRegistry`` to replace the built-in parser registry used by "
                "document-aware tools such as ``agentic_parse``: "
                "``opts.document_parser_registry = DocumentParserRegistry()``")
      .property("plugins", get_plugins, set_plugins,
                "Plugins to mount onto this session (for example ``SkillPlugin``).")
      .property("role", get_field<&T::role>, set_field<&T::role>,
                "Custom role/identity prepended before the core agentic prompt.\n"
                "Example: \"You are a senior Python developer specializing in FastAPI.\"")
      .property("guidelines", get_field<&T::guidelines>, set_field<&T::guidelines>,
                "Custom coding guidelines appended after the core prompt.\n"
                "Example: \"Always use type hints. Follow PEP 8.\"")
      .property("response_style", get_field<&T::response_style>, set_field<&T::response_style>,
                "Custom response style (replaces default Response Format section).")
      .property("extra", get_field<&T::extra>, set_field<&T::extra>, "Freeform extra instructions appended at the end.")
      .property("max_tool_rounds", get_field<&T::max_tool_rounds>, set_field<&T::max_tool_rounds>,
                "Override maximum number of tool-call rounds for this session.")
      .property("planning", get_field<&T::planning>, set_field<&T::planning>, "Enable planning mode (default: False).")
      .property("goal_tracking", get_field<&T::goal_tracking>, set_field<&T::goal_tracking>,
                "Enable goal tracking (default: False).")
      .property("max_parse_retries", get_field<&T::max_parse_retries>, set_field<&T::max_parse_retries>,
                "Max consecutive parse errors before abort (default: 2).")
      .property("tool_timeout_ms", get_field<&T::tool_timeout_ms>, set_field<&T::tool_timeout_ms>,
                "Per-tool execution timeout in milliseconds.")
      .property("circuit_breaker_threshold", get_field<&T::circuit_breaker_threshold>,
                set_field<&T::circuit_breaker_threshold>, "Max LLM API failures before abort (default: 3).")
      .property("temperature", get_field<&T::temperature>, set_field<&T::temperature>,
                "Sampling temperature (0.0\u20131.0). Overrides the provider default.\n"
                "Only applied when ``model`` is also set.")
      .property("thinking_budget", get_field<&T::thinking_budget>, set_field<&T::thinking_budget>,
                "Extended thinking token budget. Enables chain-of-thought reasoning.\n"
                "Only applied when ``model`` is also set.")
      .property("continuation_enabled", get_field<&T::continuation_enabled>, set_field<&T::continuation_enabled>,
                "Enable or disable continuation injection (default: True).")
      .property("max_continuation_turns", get_field<&T::max_continuation_turns>, set_field<&T::max_continuation_turns>,
                "Maximum continuation injections per execution (default: 3).")
      .property("session_id", get_field<&T::session_id>, set_field<&T::session_id>,
                "Session ID (auto-generated if not set). Set to save and resume sessions by name.")
      .property("auto_save", get_field<&T::auto_save>, set_field<&T::auto_save>,
                "Automatically save the session after each turn (default: False).")
      .property("ekt_transport", get_object<&T::ekt_transport>, set_object<&T::ekt_transport>,
                "EKT transport configuration for external agent supervision.")
      .method("add_persona", add_persona, "($self, name, content)", kAddPersonaDoc)
      .method("add_instruction", add_instruction, "($self, name, content)", kAddInstructionDoc);
  // Comes last because the builder must hold the full set of slots, properties and methods before
  // the class is made from it.
  add_class<T>(module, builder);
}

}  // namespace uruz::py
