/*
 * Four Python classes are built here from plain C++ values: each registration function describes
 * one class with a TypeBuilder and then adds it to the module. Constructors run inside guard,
 * check their arguments, fill a value and hand it to make_object. Parser settings stay on the
 * Python side until a registry is constructed; at that point they are copied into the engine's own
 * structures. Changing a settings object afterwards therefore does not alter a registry already
 * made from it.
 */
#include "parsers.hpp"

#include <fmt/format.h>

#include "default_parser/default_parser.hpp"
#include "py/args.hpp"
#include "py/text_form.hpp"
#include "py/type_builder.hpp"

namespace uruz::py {

// The prompt is left out, so two configurations that differ only in their prompt print alike.
std::string repr(const PyDefaultParserOcrConfig& config) {
  return fmt::format("DefaultParserOcrConfig(enabled={}, model={}, max_images={}, dpi={})", bool_text(config.enabled),
                     debug_form_optional(config.model), config.max_images, config.dpi);
}

// Shows only whether OCR settings are present; their own values appear in the repr of the `ocr`
// object.
std::string repr(const PyDefaultParserConfig& config) {
  return fmt::format("DefaultParserConfig(enabled={}, max_file_size_mb={}, ocr={})", bool_text(config.enabled),
                     config.max_file_size_mb, presence_text(config.ocr.has_value()));
}

std::string repr(const PyDocumentParserRegistry&) { return "DocumentParserRegistry(...)"; }

// Gives the number of skills instead of their texts, which can be whole documents. Two skills
// print as `skills=[2 entries]`.
std::string repr(const PySkillPlugin& plugin) {
  return fmt::format("SkillPlugin(name={}, skills=[{} entries])", debug_form(plugin.name), plugin.skills.size());
}

namespace {

// Constructor for the classes whose fields are all set through properties later. `T{}` takes the
// member initialisers in the header, so a new DefaultParserConfig is enabled with a 50 MB limit
// and no OCR settings, while a new DefaultParserOcrConfig starts disabled with 8 images at 144
// dpi.
template <class T>
PyObject* new_default(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    parse_no_arguments(class_name(type), args, kwargs);
    return make_object(T{}, type);
  });
}

// Shared by the static `empty()` method and by the constructor's `empty=True`, so both give the
// same kind of registry.
PyDocumentParserRegistry empty_registry() {
  return {std::make_shared<const DocumentParserRegistry>(DocumentParserRegistry::empty())};
}

// Copies the Python-side settings field by field into the engine's type. A field added to either
// struct must be added here as well, or its value never reaches the engine.
DefaultParserConfig engine_config(const PyDefaultParserConfig& config) {
  DefaultParserConfig out{.enabled = config.enabled, .max_file_size_mb = config.max_file_size_mb, .ocr = std::nullopt};
  // Absent OCR settings stay absent; they are not turned into a disabled OCR configuration.
  if (config.ocr) {
    out.ocr = DefaultParserOcrConfig{.enabled = config.ocr->enabled,
                                     .model = config.ocr->model,
                                     .prompt = config.ocr->prompt,
                                     .max_images = static_cast<size_t>(config.ocr->max_images),
                                     .dpi = config.ocr->dpi};
  }
  return out;
}

// Chooses one of three registries. Both arguments may be null when not given: `empty=True` wins
// over any settings, given settings configure the default parser, and with neither the engine's
// standard registry is used.
PyDocumentParserRegistry registry_from(PyObject* config, PyObject* empty) {
  std::optional<PyDefaultParserConfig> settings;
  // Converted before `empty` is looked at, so an argument of the wrong type is reported even when
  // the settings would then be ignored.
  if (config && config != Py_None) settings = extract<PyDefaultParserConfig>(config, "default_parser_config");
  // An empty registry has no default parser to configure.
  if (empty && extract<bool>(empty, "empty")) return empty_registry();
  // Without settings the engine's own standard set is used, and the initialisers of
  // PyDefaultParserConfig play no part.
  auto registry = settings ? DocumentParserRegistry::new_with_default_parser_config(engine_config(*settings))
                           : DocumentParserRegistry::standard();
  return {std::make_shared<const DocumentParserRegistry>(std::move(registry))};
}

PyObject* new_registry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    // No parameter is required, so either result may be null; registry_from accepts that.
    static constexpr Signature<2> kSig{"DocumentParserRegistry", {"default_parser_config", "empty"}, 0};
    auto [config, empty] = kSig.parse(args, kwargs);
    return make_object(registry_from(config, empty), type);
  });
}

// Static and without arguments, so neither parameter carries anything to read.
PyObject* registry_empty(PyObject*, PyObject*) {
  return guard([&] { return make_object(empty_registry()); });
}

PyObject* new_skill_plugin(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    // Only `name` is required, so it is never null after parsing, while `skills` may be.
    static constexpr Signature<2> kSig{"SkillPlugin", {"name", "skills"}, 1};
    auto [name, skills] = kSig.parse(args, kwargs);
    PySkillPlugin plugin{extract<std::string>(name, "name"), {}};
    // A missing `skills` and an explicit None both leave the list empty. The texts are copied into
    // the plugin, so later changes to the caller's list do not reach it.
    if (skills && skills != Py_None) plugin.skills = extract<std::vector<std::string>>(skills, "skills");
    return make_object(std::move(plugin), type);
  });
}

constexpr const char* kOcrDoc =
    "OCR settings of the default document parser.\n\n"
    "Used for PDF pages without a text layer: up to ``max_images`` page images are\n"
    "rendered at ``dpi`` and read by the vision ``model`` with ``prompt``.\n"
    "Assign to ``DefaultParserConfig.ocr``.";

constexpr const char* kSkillPluginDoc =
    "Skill-only plugin \u2014 injects custom skills into the session's skill registry\n"
    "without registering any tools.\n\n"
    "Use it to add custom model guidance (instructions, tool restrictions, prompting\n"
    "strategies) from Python; tools come from MCP servers instead.\n\n"
    "Args:\n"
    "    name: Unique plugin identifier (kebab-case).\n"
    "    skills: List of skill YAML/markdown content strings.\n\n"
    "Example::\n\n"
    "    from rir_uruz import SessionOptions, SkillPlugin\n\n"
    "    skill = '''---\n"
    "    name: safe-shell\n"
    "    description: Run shell commands carefully\n"
    "    allowed-tools: \"bash(*)\"\n"
    "    kind: instruction\n"
    "    ---\n"
    "    Explain every shell command before running it.\n"
    "    '''\n"
    "    opts = SessionOptions()\n"
    "    opts.plugins = [SkillPlugin('my-skills', skills=[skill])]\n"
    "    session = agent.session('.', opts)\n";

}  // namespace

void add_default_parser_ocr_config(PyObject* module) {
  using T = PyDefaultParserOcrConfig;
  // The object size, the deallocator and the accessors must all be instantiated for the same T,
  // because the instance memory holds that C++ value.
  TypeBuilder builder("DefaultParserOcrConfig", kOcrDoc, sizeof(Object<T>), dealloc<T>);
  builder.constructor(new_default<T>, "()")
      .slot(Py_tp_repr, reinterpret_cast<void*>(repr_slot<T>))
      .property("enabled", get_field<&T::enabled>, set_field<&T::enabled>, "Whether OCR is used.")
      .property("model", get_field<&T::model>, set_field<&T::model>, "Vision model for OCR, or None.")
      .property("prompt", get_field<&T::prompt>, set_field<&T::prompt>, "Prompt given to the OCR model, or None.")
      .property("max_images", get_field<&T::max_images>, set_field<&T::max_images>,
                "Maximum number of page images per document (default: 8).")
      .property("dpi", get_field<&T::dpi>, set_field<&T::dpi>, "Resolution of rendered pages (default: 144).");
  add_class<T>(module, builder);
}

// Reading `ocr` gives a copy, so `config.ocr.dpi = 200` changes only a temporary object. To change
// it, take `ocr = config.ocr`, set `ocr.dpi = 200` and assign `config.ocr = ocr`.
void add_default_parser_config(PyObject* module) {
  using T = PyDefaultParserConfig;
  TypeBuilder builder("DefaultParserConfig", "", sizeof(Object<T>), dealloc<T>);
  builder.constructor(new_default<T>, "()")
      .slot(Py_tp_repr, reinterpret_cast<void*>(repr_slot<T>))
      .property("enabled", get_field<&T::enabled>, set_field<&T::enabled>, "Whether the default parser is used.")
      .property("max_file_size_mb", get_field<&T::max_file_size_mb>, set_field<&T::max_file_size_mb>,
                "Largest file the default parser reads, in MB (default: 50).")
      .property("ocr", get_field<&T::ocr>, set_field<&T::ocr>,
                "OCR settings (a copy; assign a changed copy back to change them), or None.");
  add_class<T>(module, builder);
}

// Offers no properties: the registry is fixed at construction and held as const, so a different
// choice needs a new object.
void add_document_parser_registry(PyObject* module) {
  using T = PyDocumentParserRegistry;
  TypeBuilder builder("DocumentParserRegistry", "", sizeof(Object<T>), dealloc<T>);
  builder.constructor(new_registry, "(default_parser_config=None, empty=False)")
      .slot(Py_tp_repr, reinterpret_cast<void*>(repr_slot<T>))
      .method("empty", registry_empty, METH_NOARGS | METH_STATIC, "()", "A registry without any parser.");
  add_class<T>(module, builder);
}

void add_skill_plugin(PyObject* module) {
  using T = PySkillPlugin;
  TypeBuilder builder("SkillPlugin", kSkillPluginDoc, sizeof(Object<T>), dealloc<T>);
  // This signature is only text; new_skill_plugin parses by its own Signature. The two must be
  // changed together, or the help would disagree with the accepted arguments.
  builder.constructor(new_skill_plugin, "(name, skills=None)")
      .slot(Py_tp_repr, reinterpret_cast<void*>(repr_slot<T>))
      .property("name", get_field<&T::name>, set_field<&T::name>, "Unique plugin identifier.", "name")
      .property("skills", get_field<&T::skills>, set_field<&T::skills>, "Skill texts (Markdown with front matter).",
                "skills");
  add_class<T>(module, builder);
}

}  // namespace uruz::py
