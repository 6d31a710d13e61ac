/*
 * Exposes the queue settings record to Python as a mutable object and parses lane and handler-mode
 * names. Each method runs inside guard(), converts its arguments first and writes to the record
 * held in the instance only afterwards, so a bad argument raises and leaves the settings as they
 * were. The methods return None, so calls do not chain in Python, and where two of them set the
 * same field the later call wins.
 */
#include "queue_config.hpp"

#include <fmt/format.h>

#include "py/args.hpp"
#include "py/text_form.hpp"

namespace uruz::py {

// The comparison is exact and case-sensitive: "query" gives Query, while "Query" or " query" falls
// through to the ValueError. raise() does not return, so no value is needed after it.
SessionLane parse_lane(std::string_view text) {
  if (text == "control") return SessionLane::Control;
  if (text == "query") return SessionLane::Query;
  if (text == "execute") return SessionLane::Execute;
  if (text == "generate") return SessionLane::Generate;
  raise(PyExc_ValueError, fmt::format("Invalid lane '{}'. Must be: control, query, execute, or generate", text));
}

TaskHandlerMode parse_handler_mode(std::string_view text) {
  if (text == "internal") return TaskHandlerMode::Internal;
  if (text == "external") return TaskHandlerMode::External;
  if (text == "hybrid") return TaskHandlerMode::Hybrid;
  raise(PyExc_ValueError, fmt::format("Invalid handler mode '{}'. Must be: internal, external, or hybrid", text));
}

// Alerts, the dead-letter size, the default time-out and the lane handlers are not shown, so two
// configurations that differ only in those print the same text.
std::string repr(const SessionQueueConfig& config) {
  return fmt::format("SessionQueueConfig(query={}, execute={}, generate={}, dlq={}, metrics={})",
                     config.query_max_concurrency, config.execute_max_concurrency, config.generate_max_concurrency,
                     bool_text(config.enable_dlq), bool_text(config.enable_metrics));
}

namespace {

using Config = SessionQueueConfig;

// A reference into the instance, not a copy: what the methods write through it is what Python sees
// next.
Config& config_of(PyObject* self) { return native<Config>(self); }

PyObject* new_config(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    // Arguments are refused before anything is allocated. The object is then made for the `type`
    // the interpreter passed in.
    parse_no_arguments("SessionQueueConfig", args, kwargs);
    return make_object(Config{}, type);
  });
}

// Takes a new reference to None because guard() hands the Ref's reference over to the interpreter,
// which will drop it.
Ref none() { return Ref::borrow(Py_None); }

// Overwrites the dead-letter size and default time-out whatever they were: set_timeout(5000)
// followed by this call leaves 60000, the other order leaves 5000. Concurrency limits and lane
// handlers are not touched.
PyObject* with_lane_features(PyObject* self, PyObject*) {
  return guard([&] {
    Config& config = config_of(self);
    config.enable_dlq = true;
    config.enable_metrics = true;
    config.enable_alerts = true;
    config.dlq_max_size = 1000;
    config.default_timeout_ms = 60000;
    return none();
  });
}

// set_query_concurrency and its two siblings: one argument `n`.
PyObject* set_concurrency(const char* function, size_t Config::*field, PyObject* self, PyObject* args,
                          PyObject* kwargs) {
  return guard([&] {
    // Built on each call, unlike the static signatures of the other methods, because the function
    // name is a parameter here.
    Signature<1> sig{function, {"n"}, 1};
    auto [n] = sig.parse(args, kwargs);
    // The member pointer picks which limit is written, so the three wrappers below differ only in
    // name and field.
    config_of(self).*field = extract<size_t>(n, "n");
    return none();
  });
}

PyObject* set_query_concurrency(PyObject* self, PyObject* args, PyObject* kwargs) {
  return set_concurrency("set_query_concurrency", &Config::query_max_concurrency, self, args, kwargs);
}

PyObject* set_execute_concurrency(PyObject* self, PyObject* args, PyObject* kwargs) {
  return set_concurrency("set_execute_concurrency", &Config::execute_max_concurrency, self, args, kwargs);
}

PyObject* set_generate_concurrency(PyObject* self, PyObject* args, PyObject* kwargs) {
  return set_concurrency("set_generate_concurrency", &Config::generate_max_concurrency, self, args, kwargs);
}

PyObject* enable_dlq(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static constexpr Signature<1> kSig{"enable_dlq", {"max_size"}, 0};
    auto [max_size] = kSig.parse(args, kwargs);
    // Stays empty when max_size is omitted, and that empty value is stored too: after
    // with_lane_features(), a plain enable_dlq() replaces the size 1000 with no size. Converting
    // into this local first keeps a failed conversion from switching the queue on.
    std::optional<size_t> size;
    if (max_size) from_py(max_size, "max_size", size);
    Config& config = config_of(self);
    config.enable_dlq = true;
    config.dlq_max_size = size;
    return none();
  });
}

PyObject* enable_metrics(PyObject* self, PyObject*) {
  return guard([&] {
    config_of(self).enable_metrics = true;
    return none();
  });
}

PyObject* enable_alerts(PyObject* self, PyObject*) {
  return guard([&] {
    config_of(self).enable_alerts = true;
    return none();
  });
}

PyObject* set_timeout(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static constexpr Signature<1> kSig{"set_timeout", {"timeout_ms"}, 1};
    auto [timeout_ms] = kSig.parse(args, kwargs);
    // Sets only the default; time-outs already stored with a lane handler keep their own value.
    config_of(self).default_timeout_ms = extract<uint64_t>(timeout_ms, "timeout_ms");
    return none();
  });
}

PyObject* set_lane_handler(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static constexpr Signature<3> kSig{"set_lane_handler", {"lane", "mode", "timeout_ms"}, 2};
    auto [lane_arg, mode_arg, timeout_arg] = kSig.parse(args, kwargs);
    auto lane_name = extract<std::string>(lane_arg, "lane");
    auto mode_name = extract<std::string>(mode_arg, "mode");
    // An omitted time-out means 60000 here, not the configured default: after set_timeout(5000),
    // set_lane_handler("query", "external") still stores 60000. The signature text and the doc
    // state the same number, so change all three together.
    uint64_t timeout_ms = timeout_arg ? extract<uint64_t>(timeout_arg, "timeout_ms") : 60000;
    SessionLane lane = parse_lane(lane_name);
    TaskHandlerMode mode = parse_handler_mode(mode_name);
    // Replaces the lane's whole entry, so a second call that gives only a new mode also puts the
    // time-out back to 60000. Both names have been parsed by now, so an unknown one changes
    // nothing.
    config_of(self).lane_handlers[lane] = LaneHandlerConfig{mode, timeout_ms};
    return none();
  });
}

constexpr const char* kDoc =
    "Configuration for the session lane queue.\n\n"
    "Enables priority-based tool scheduling with parallel execution\n"
    "of read-only tools, DLQ, metrics, and external task handling.";

// The quoted names repeat what parse_lane and parse_handler_mode accept; a name added there has to
// be added here as well.
constexpr const char* kSetLaneHandlerDoc =
    "Configure how a specific lane handles tasks.\n\n"
    "Args:\n"
    "    lane: Literal[\"control\", \"query\", \"execute\", \"generate\"]\n"
    "        Which lane to configure.\n"
    "    mode: Literal[\"internal\", \"external\", \"hybrid\"]\n"
    "        Execution mode for the lane's tools.\n"
    "    timeout_ms: Timeout for external tasks in milliseconds (default 60000).";

}  // namespace

// The form of each function picks the method() overload: those without arguments pass METH_NOARGS,
// the others take args and kwargs. Only the query limit is also a property, and it writes the same
// field as set_query_concurrency.
void add_session_queue_config(PyObject* module) {
  TypeBuilder builder("SessionQueueConfig", kDoc, sizeof(Object<Config>), dealloc<Config>);
  builder.constructor(new_config, "()")
      .slot(Py_tp_repr, reinterpret_cast<void*>(repr_slot_of<Config, repr>))
      .method("with_lane_features", with_lane_features, METH_NOARGS, "($self)",
              "Enable all lane features (DLQ, metrics, alerts) with sensible defaults.")
      .method("set_query_concurrency", set_query_concurrency, "($self, n)",
              "Set max concurrency for Query lane (default: 4).")
      .method("set_execute_concurrency", set_execute_concurrency, "($self, n)",
              "Set max concurrency for Execute lane (default: 2).")
      .method("set_generate_concurrency", set_generate_concurrency, "($self, n)",
              "Set max concurrency for Generate lane (default: 1).")
      .method("enable_dlq", enable_dlq, "($self, max_size=None)", "Enable dead letter queue with optional max size.")
      .method("enable_metrics", enable_metrics, METH_NOARGS, "($self)", "Enable metrics collection.")
      .method("enable_alerts", enable_alerts, METH_NOARGS, "($self)", "Enable queue alerts.")
      .method("set_timeout", set_timeout, "($self, timeout_ms)", "Set default timeout for commands (ms).")
      .method("set_lane_handler", set_lane_handler, "($self, lane, mode, timeout_ms=60000)", kSetLaneHandlerDoc)
      .property("query_max_concurrency", get_field<&Config::query_max_concurrency>,
                set_field<&Config::query_max_concurrency>, "Set max concurrency for Query lane (default: 4).");
  // Comes last because the class is built from what the builder holds at this moment. From here on
  // type_of<Config>() is set, which native_if and make_object without a type rely on.
  add_class<Config>(module, builder);
}

}  // namespace uruz::py
