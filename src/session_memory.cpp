// The Session methods over the session's memory: recording successes and
// failures, recalling items by text or tags, the recent list, the two in-session
// tiers and the tier sizes. Each converts its arguments first, then looks the
// memory up, then runs the memory operation on the runtime with the interpreter
// lock released; lists of items and the statistics reach Python through
// `json.loads`.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent_memory/agent_memory.hpp"
#include "py/args.hpp"
#include "py/blocking.hpp"
#include "py/convert.hpp"
#include "py/gil.hpp"
#include "py/json_bridge.hpp"
#include "py/type_builder.hpp"
#include "session.hpp"
#include "session/agent_session.hpp"

namespace uruz::py {

namespace {

// The session's memory; RuntimeError when it has none.
std::shared_ptr<AgentMemory> memory_of(PyObject* self) {
  // The shared pointer is copied out, so the memory stays alive for the caller while it waits
  // without the interpreter lock, even if the session lets go of it meanwhile.
  auto memory = session_of(self)->parts().memory;
  if (!memory) raise(PyExc_RuntimeError, "Memory not configured for this session");
  return memory;
}

// `value` through `json.loads`, which must give a list (or a dict).
Ref loaded(const OrderedJson& value, bool want_list) {
  Ref result = json_to_py(value);
  // Guards the shape promised to Python: with want_list set, a dict from `json.loads` raises
  // "expected a list, got dict" instead of reaching the caller.
  if (want_list ? !PyList_Check(result.get()) : !PyDict_Check(result.get()))
    raise(PyExc_RuntimeError, fmt::format("Unexpected result: expected a {}, got {}", want_list ? "list" : "dict",
                                          type_name(result.get())));
  return result;
}

Ref items_to_py(const std::vector<MemoryItem>& items) {
  // Starting from an explicit array makes no items come out as []. A default value would be null,
  // load as None and fail the list check in `loaded`.
  OrderedJson list = OrderedJson::array();
  for (const auto& item : items) list.push_back(OrderedJson(item));
  return loaded(list, true);
}

uint64_t limit_argument(PyObject* value, uint64_t fallback) {
  // Only an absent limit takes the fallback. None goes to the integer conversion, and 0 is passed
  // on as given.
  return value ? extract<uint64_t>(value, "limit") : fallback;
}

PyObject* remember_success(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    // All three arguments are required, so no slot needs a null test. The order here is task,
    // tools, result, while remember_failure takes its tools last.
    static constexpr Signature<3> kSig{"remember_success", {"task", "tools", "result"}, 3};
    auto a = kSig.parse(args, kwargs);
    auto task = extract<std::string>(a[0], "task");
    auto tools = extract<std::vector<std::string>>(a[1], "tools");
    auto result = extract<std::string>(a[2], "result");
    // Coming after the conversions, this lookup means that a wrong argument is reported first,
    // even in a session without memory.
    auto memory = memory_of(self);
    // The arguments are moved in, so the operation owns plain C++ strings and needs no Python
    // object while the lock is released.
    block_on(memory->remember_success(std::move(task), std::move(tools), std::move(result)), "Remember failed: {}");
    return Ref::borrow(Py_None);
  });
}

PyObject* remember_failure(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    // The names in this list fix the positional order, and the indexes below follow it: a[1] is
    // the error and a[2] the tools. Changing one without the other would swap them for positional
    // callers.
    static constexpr Signature<3> kSig{"remember_failure", {"task", "error", "tools"}, 3};
    auto a = kSig.parse(args, kwargs);
    auto task = extract<std::string>(a[0], "task");
    auto error = extract<std::string>(a[1], "error");
    auto tools = extract<std::vector<std::string>>(a[2], "tools");
    // Looked up for each call and not kept, so the result follows whatever memory the session has
    // at that moment.
    auto memory = memory_of(self);
    block_on(memory->remember_failure(std::move(task), std::move(error), std::move(tools)), "Remember failed: {}");
    return Ref::borrow(Py_None);
  });
}

PyObject* recall_similar(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static constexpr Signature<2> kSig{"recall_similar", {"query", "limit"}, 1};
    auto a = kSig.parse(args, kwargs);
    auto query = extract<std::string>(a[0], "query");
    // The fallback is 5 here but 10 in recall_by_tags and memory_recent.
    uint64_t limit = limit_argument(a[1], 5);
    auto memory = memory_of(self);
    // block_on finishes first and hands over C++ items; only then does items_to_py create Python
    // objects, which needs the interpreter lock.
    return items_to_py(block_on(memory->recall_similar(std::move(query), limit), "Recall failed: {}"));
  });
}

PyObject* recall_by_tags(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static constexpr Signature<2> kSig{"recall_by_tags", {"tags", "limit"}, 1};
    auto a = kSig.parse(args, kwargs);
    // The tags are copied out of the Python list, so changes another thread makes to that list
    // during the wait have no effect on the search.
    auto tags = extract<std::vector<std::string>>(a[0], "tags");
    uint64_t limit = limit_argument(a[1], 10);
    auto memory = memory_of(self);
    return items_to_py(block_on(memory->recall_by_tags(std::move(tags), limit), "Recall failed: {}"));
  });
}

PyObject* memory_recent(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    // No argument is required: with an empty call a[0] is null and limit_argument gives 10.
    static constexpr Signature<1> kSig{"memory_recent", {"limit"}, 0};
    auto a = kSig.parse(args, kwargs);
    uint64_t limit = limit_argument(a[0], 10);
    auto memory = memory_of(self);
    return items_to_py(block_on(memory->get_recent(limit), "Recall failed: {}"));
  });
}

PyObject* memory_stats(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    parse_no_arguments("memory_stats", args, kwargs);
    auto memory = memory_of(self);
    MemoryStats stats = block_on(memory->stats(), "Stats failed: {}");
    // to_json fills this value in place from the statistics. Passing false to `loaded` then
    // demands a dict, where the item methods demand a list.
    OrderedJson value;
    to_json(value, stats);
    return loaded(value, false);
  });
}

// The tier operations that cannot fail.
template <auto Operation>
PyObject* tier_items(const char* function, PyObject* self, PyObject* args, PyObject* kwargs) {
  // `function` is passed in because one body serves several Python methods, and an argument error
  // has to name the one that was called.
  return guard([&] {
    parse_no_arguments(function, args, kwargs);
    auto memory = memory_of(self);
    // The raw pointer is needed because shared_ptr has no ->* operator; the local `memory` keeps
    // the object alive until block_on returns. The bare "{}" would pass an error text on without a
    // prefix.
    return items_to_py(block_on((memory.get()->*Operation)(), "{}"));
  });
}

template <auto Operation>
PyObject* tier_clear(const char* function, PyObject* self, PyObject* args, PyObject* kwargs) {
  // Same steps as tier_items, but the operation's outcome is not converted: Python gets None
  // whether or not the tier held anything.
  return guard([&] {
    parse_no_arguments(function, args, kwargs);
    auto memory = memory_of(self);
    block_on((memory.get()->*Operation)(), "{}");
    return Ref::borrow(Py_None);
  });
}

// The wrapper supplies the plain three-argument form the method table takes, as tier_items has an
// extra parameter for the name. The name and the member pointer must agree, since nothing checks
// that they belong together.
PyObject* get_working(PyObject* self, PyObject* args, PyObject* kwargs) {
  return tier_items<&AgentMemory::get_working>("get_working", self, args, kwargs);
}
PyObject* clear_working(PyObject* self, PyObject* args, PyObject* kwargs) {
  return tier_clear<&AgentMemory::clear_working>("clear_working", self, args, kwargs);
}
PyObject* get_short_term(PyObject* self, PyObject* args, PyObject* kwargs) {
  return tier_items<&AgentMemory::get_short_term>("get_short_term", self, args, kwargs);
}
// Uses the clearing template, not tier_items, so the items are gone without being returned; a
// caller who wants them must call get_short_term first.
PyObject* clear_short_term(PyObject* self, PyObject* args, PyObject* kwargs) {
  return tier_clear<&AgentMemory::clear_short_term>("clear_short_term", self, args, kwargs);
}

constexpr const char* kRememberSuccessDoc =
    "Remember a successful task execution.\n\n"
    "Args:\n"
    "    task: Description of the task\n"
    "    tools: Names of the tools used, in order\n"
    "    result: Summary of the result";
constexpr const char* kRememberFailureDoc =
    "Remember a failed task execution.\n\n"
    "Args:\n"
    "    task: Description of the task\n"
    "    error: The error met\n"
    "    tools: Names of the tools attempted, in order";
// The default limit is written in three places that must agree: this text, the signature string in
// the table and the fallback given to limit_argument. The same holds for the two texts with a
// default of 10.
constexpr const char* kRecallSimilarDoc =
    "Recall memories similar to a query.\n\n"
    "Args:\n"
    "    query: Text to search for\n"
    "    limit: Most items returned (default 5)\n\n"
    "Returns:\n"
    "    List of memory item dicts, most relevant first";
constexpr const char* kRecallByTagsDoc =
    "Recall memories by tags.\n\n"
    "Args:\n"
    "    tags: Tags to search for\n"
    "    limit: Most items returned (default 10)\n\n"
    "Returns:\n"
    "    List of memory item dicts, most relevant first";
constexpr const char* kMemoryRecentDoc =
    "Get recent memory items.\n\n"
    "Args:\n"
    "    limit: Most items returned (default 10)\n\n"
    "Returns:\n"
    "    List of memory item dicts, newest first";
constexpr const char* kMemoryStatsDoc =
    "Get memory statistics.\n\n"
    "Returns:\n"
    "    Dict with long_term_count, short_term_count and working_count";
constexpr const char* kGetWorkingDoc =
    "Get current working memory items.\n\n"
    "Working memory holds the active context items for the current task.\n\n"
    "Returns:\n"
    "    List of memory item dicts";
constexpr const char* kClearWorkingDoc =
    "Clear working memory.\n\n"
    "Short-term and long-term memory are untouched.";
constexpr const char* kGetShortTermDoc =
    "Get current short-term memory items.\n\n"
    "Short-term memory holds the items stored during this session, oldest first.\n\n"
    "Returns:\n"
    "    List of memory item dicts";
constexpr const char* kClearShortTermDoc =
    "Clear short-term memory for this session.\n\n"
    "Long-term and working memory are untouched.";

}  // namespace

// Each row ties a Python name to its function, but that name is also repeated inside the function
// for argument errors, so renaming a method means changing both.
std::vector<SessionMethod> session_memory_methods() {
  return {
      {"remember_success", remember_success, "($self, task, tools, result)", kRememberSuccessDoc},
      {"remember_failure", remember_failure, "($self, task, error, tools)", kRememberFailureDoc},
      {"recall_similar", recall_similar, "($self, query, limit=5)", kRecallSimilarDoc},
      {"recall_by_tags", recall_by_tags, "($self, tags, limit=10)", kRecallByTagsDoc},
      {"memory_recent", memory_recent, "($self, limit=10)", kMemoryRecentDoc},
      {"memory_stats", memory_stats, "($self)", kMemoryStatsDoc},
      {"get_working", get_working, "($self)", kGetWorkingDoc},
      {"clear_working", clear_working, "($self)", kClearWorkingDoc},
      {"get_short_term", get_short_term, "($self)", kGetShortTermDoc},
      {"clear_short_term", clear_short_term, "($self)", kClearShortTermDoc},
  };
}

}  // namespace uruz::py
