/*
 * Turns three plain settings records into Python classes that can be built, read, changed and
 * printed. Each add function describes one class to a TypeBuilder and adds it to the module, and
 * Python then reaches the record through the constructor, properties and methods named there. A
 * constructor starts from a default record and overwrites just the arguments it was given. The
 * engine table is neither a constructor argument nor a property: it is filled through set_engine
 * and read through get_engine and engine_names.
 */
#include "search_config.hpp"

#include <fmt/format.h>

#include "py/args.hpp"
#include "py/text_form.hpp"

namespace uruz::py {

// The engine table shows only as its size and the health part only as present or not, so a config
// with timeout 10 and two engines prints engines=2 whatever those engines hold.
std::string repr(const SearchConfig& config) {
  return fmt::format("SearchConfig(timeout={}, engines={}, health={})", config.timeout, config.engine.size(),
                     bool_text(config.health.has_value()));
}

std::string repr(const SearchEngineConfig& config) {
  // The optional timeout is written as Some(5) or None; it is tested before the dereference, since
  // reading an empty optional is undefined.
  return fmt::format("SearchEngineConfig(enabled={}, weight={}, timeout={})", bool_text(config.enabled),
                     shortest_decimal(config.weight),
                     config.timeout ? fmt::format("Some({})", *config.timeout) : std::string("None"));
}

std::string repr(const SearchHealthConfig& config) {
  return fmt::format("SearchHealthConfig(max_failures={}, suspend_seconds={})", config.max_failures,
                     config.suspend_seconds);
}

namespace {

PyObject* new_search_config(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    // The 0 is the number of required arguments. One left out comes back from parse as null, and
    // the record's own default stands. The defaults in the signature text of add_search_config are
    // display only, so the two must be changed together.
    static constexpr Signature<2> kSig{"SearchConfig", {"timeout", "health"}, 0};
    auto [timeout, health] = kSig.parse(args, kwargs);
    SearchConfig config;
    if (timeout) from_py(timeout, "timeout", config.timeout);
    if (health) from_py(health, "health", config.health);
    return make_object(std::move(config), type);
  });
}

PyObject* new_engine_config(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static constexpr Signature<3> kSig{"SearchEngineConfig", {"enabled", "weight", "timeout"}, 0};
    auto [enabled, weight, timeout] = kSig.parse(args, kwargs);
    SearchEngineConfig config;
    if (enabled) from_py(enabled, "enabled", config.enabled);
    if (weight) from_py(weight, "weight", config.weight);
    // An explicit None is not the same as an absent argument: it is a non-null object, so from_py
    // receives it and sets the optional field.
    if (timeout) from_py(timeout, "timeout", config.timeout);
    return make_object(std::move(config), type);
  });
}

PyObject* new_health_config(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static constexpr Signature<2> kSig{"SearchHealthConfig", {"max_failures", "suspend_seconds"}, 0};
    auto [max_failures, suspend_seconds] = kSig.parse(args, kwargs);
    SearchHealthConfig config;
    if (max_failures) from_py(max_failures, "max_failures", config.max_failures);
    if (suspend_seconds) from_py(suspend_seconds, "suspend_seconds", config.suspend_seconds);
    return make_object(std::move(config), type);
  });
}

PyObject* set_engine(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static constexpr Signature<2> kSig{"set_engine", {"name", "config"}, 2};
    auto [name, config] = kSig.parse(args, kwargs);
    // Both arguments are converted before the table is touched, so a bad name or config leaves it
    // as it was. insert_or_assign then replaces an entry of the same name, where insert would keep
    // the old one.
    auto key = extract<std::string>(name, "name");
    auto value = extract<SearchEngineConfig>(config, "config");
    native<SearchConfig>(self).engine.insert_or_assign(std::move(key), value);
    return Ref::borrow(Py_None);
  });
}

PyObject* get_engine(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static constexpr Signature<1> kSig{"get_engine", {"name"}, 1};
    auto [name] = kSig.parse(args, kwargs);
    auto& engines = native<SearchConfig>(self).engine;
    auto found = engines.find(extract<std::string>(name, "name"));
    // An unknown name gives None, not a KeyError. The lookup uses find because operator[] would
    // add an entry for the missing name.
    if (found == engines.end()) return Ref::borrow(Py_None);
    // The caller gets a separate object: setting weight on it changes nothing in this SearchConfig
    // until it is passed back through set_engine.
    return make_object(found->second);
  });
}

PyObject* engine_names(PyObject* self, PyObject*) {
  return guard([&] {
    std::vector<std::string> names;
    // The names come in the table's iteration order, as a snapshot that later set_engine calls do
    // not alter.
    for (const auto& [name, _] : native<SearchConfig>(self).engine) names.push_back(name);
    return to_py(names);
  });
}

}  // namespace

void add_search_config(PyObject* module) {
  using T = SearchConfig;
  TypeBuilder builder("SearchConfig", "Search engine configuration (qox-search integration).", sizeof(Object<T>),
                      dealloc<T>);
  builder.constructor(new_search_config, "(timeout=10, health=None)")
      .slot(Py_tp_repr, reinterpret_cast<void*>(repr_slot_of<T, repr>))
      .property("timeout", get_field<&T::timeout>, set_field<&T::timeout>, "Search timeout in seconds.", "timeout")
      .property("health", get_field<&T::health>, set_field<&T::health>, "Health monitor configuration, or None.",
                "health")
      .method("set_engine", set_engine, "($self, name, config)", "Set engine configuration.")
      .method("get_engine", get_engine, "($self, name)", "Get engine configuration.")
      .method("engine_names", engine_names, METH_NOARGS, "($self)", "Get all engine names.");
  add_class<T>(module, builder);
}

void add_search_engine_config(PyObject* module) {
  using T = SearchEngineConfig;
  TypeBuilder builder("SearchEngineConfig", "Configuration for a search engine.", sizeof(Object<T>), dealloc<T>);
  builder.constructor(new_engine_config, "(enabled=True, weight=1.0, timeout=None)")
      .slot(Py_tp_repr, reinterpret_cast<void*>(repr_slot_of<T, repr>))
      .property("enabled", get_field<&T::enabled>, set_field<&T::enabled>, "Whether the engine is used.", "enabled")
      .property("weight", get_field<&T::weight>, set_field<&T::weight>, "Weight in result ranking.", "weight")
      .property("timeout", get_field<&T::timeout>, set_field<&T::timeout>,
                "The engine's own timeout in seconds, or None.", "timeout");
  add_class<T>(module, builder);
}

void add_search_health_config(PyObject* module) {
  using T = SearchHealthConfig;
  TypeBuilder builder("SearchHealthConfig", "Health monitor configuration for search engines.", sizeof(Object<T>),
                      dealloc<T>);
  builder.constructor(new_health_config, "(max_failures=3, suspend_seconds=60)")
      .slot(Py_tp_repr, reinterpret_cast<void*>(repr_slot_of<T, repr>))
      .property("max_failures", get_field<&T::max_failures>, set_field<&T::max_failures>,
                "Consecutive failures after which an engine is suspended.", "max_failures")
      .property("suspend_seconds", get_field<&T::suspend_seconds>, set_field<&T::suspend_seconds>,
                "How long a suspension lasts, in seconds.", "suspend_seconds");
  add_class<T>(module, builder);
}

}  // namespace uruz::py
