/*
 * Lets Python steer and watch a running sub-agent by turning a method call into a coroutine that
 * block_on runs to its end. The coroutine takes a shared cell by value, locks the cell's async
 * mutex and then uses the engine object inside. Calls on one handle therefore take turns, while a
 * stream from events() has a cell and mutex of its own and can be read during a wait(). Info and
 * activity objects take another path: they are plain records, filled once and read without a lock.
 */
#include "subagents.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "orchestrator/handle.hpp"
#include "py/args.hpp"
#include "py/blocking.hpp"
#include "py/convert.hpp"
#include "py/json_bridge.hpp"
#include "py/type_builder.hpp"
#include "runtime/async_lock.hpp"
#include "runtime/time.hpp"

namespace uruz::py {

namespace {

// One engine handle, shared by the Python object and its calls in flight.
struct HandleCell {
  explicit HandleCell(SubAgentHandle h) : handle(std::move(h)) {}
  // An async mutex, because its guard stays held across co_await and the coroutine may resume on
  // another thread; a std::mutex has to be unlocked by the thread that locked it.
  runtime::AsyncMutex mutex;
  SubAgentHandle handle;
};

struct PySubAgentHandle {
  std::string id;  // never changes, so it is read without the mutex
  // Coroutines get a copy of this pointer, so the cell lives until the last of them ends, whatever
  // happens to the Python object.
  std::shared_ptr<HandleCell> cell;
};

struct StreamCell {
  explicit StreamCell(SubAgentEventStream s) : stream(std::move(s)) {}
  runtime::AsyncMutex mutex;
  SubAgentEventStream stream;
};

struct PySubAgentEventStream {
  std::shared_ptr<StreamCell> cell;
};

struct PySubAgentActivity {
  std::string activity_type;
  // Empty when the activity carries no data.
  std::optional<std::string> data;  // compact JSON with sorted keys
};

struct PySubAgentInfo {
  SubAgentInfo info;
};

Ref none() { return Ref::borrow(Py_None); }

std::shared_ptr<HandleCell> cell_of(PyObject* self) { return native<PySubAgentHandle>(self).cell; }

// ---- SubAgentHandle ---------------------------------------------------------------

asio::awaitable<std::string> state_text(std::shared_ptr<HandleCell> cell) {
  // Locking is awaited, so a busy handle suspends this coroutine instead of holding up a runtime
  // thread.
  auto guard = co_await cell->mutex.lock();
  SubAgentState state = co_await cell->handle.state_async();
  co_return state.to_text();
}

// Sends pause, resume or cancel; the signal is queued, not yet applied.
asio::awaitable<void> send_signal(std::shared_ptr<HandleCell> cell, ControlSignal signal) {
  auto guard = co_await cell->mutex.lock();
  co_await cell->handle.send_control(std::move(signal));
}

// The mutex is taken only for each read of the state, so a pause, resume or
// cancel from another thread reaches the sub-agent while this waits. Once the
// state is final, the engine's wait gives the output or the error at once.
asio::awaitable<std::string> wait_for_end(std::shared_ptr<HandleCell> cell) {
  while (true) {
    {
      auto guard = co_await cell->mutex.lock();
      SubAgentState state = co_await cell->handle.state_async();
      // The co_return is inside the block, so the mutex stays held through wait(). Calling wait()
      // while the state is still active would hold it for the rest of the run and leave a cancel()
      // stuck behind it.
      if (!state.is_active()) co_return co_await cell->handle.wait();
    }
    // The closing brace above has released the mutex. An end just after one read is noticed at the
    // next: a sub-agent that finishes at 130 ms is seen by the read near 200 ms.
    co_await runtime::sleep(std::chrono::milliseconds(100));
  }
}

Ref make_stream(SubAgentEventStream stream);

// (An optional, since a stream has no empty form and the awaitable needs one.)
asio::awaitable<std::optional<SubAgentEventStream>> open_stream(std::shared_ptr<HandleCell> cell) {
  // The lock covers the subscription alone; later reads go through the stream's own cell.
  auto guard = co_await cell->mutex.lock();
  co_return cell->handle.events();
}

PyObject* handle_id(PyObject* self, void*) {
  return guard([&] { return to_py(native<PySubAgentHandle>(self).id); });
}

PyObject* handle_state(PyObject* self, PyObject*) {
  return guard([&] { return to_py(block_on(state_text(cell_of(self)), "{}")); });
}

// Shared body of pause, resume and cancel. It returns once the signal is sent, so a state() call
// right afterwards may still give the old state. `failure` is the message pattern, with {}
// standing for the error's own text.
PyObject* signal_method(PyObject* self, ControlSignal signal, const char* failure) {
  return guard([&] {
    block_on(send_signal(cell_of(self), std::move(signal)), failure);
    return none();
  });
}

PyObject* handle_pause(PyObject* self, PyObject*) {
  return signal_method(self, ControlSignal::pause(), "Pause failed: {}");
}
PyObject* handle_resume(PyObject* self, PyObject*) {
  return signal_method(self, ControlSignal::resume(), "Resume failed: {}");
}
PyObject* handle_cancel(PyObject* self, PyObject*) {
  return signal_method(self, ControlSignal::cancel(), "Cancel failed: {}");
}

// There is no time-out here: a caller who wants to give up sooner has to poll state() instead, or
// call cancel() from another thread.
PyObject* handle_wait(PyObject* self, PyObject*) {
  return guard([&] { return to_py(block_on(wait_for_end(cell_of(self)), "Wait failed: {}")); });
}

PyObject* handle_events(PyObject* self, PyObject*) {
  // open_stream fills the optional on its single return path, so it is dereferenced without a
  // test. Each call makes a new stream object, and two readers with a stream each do not wait for
  // one another.
  return guard([&] { return make_stream(std::move(*block_on(open_stream(cell_of(self)), "{}"))); });
}

// Fixed text, so printing a handle waits for neither the mutex nor the engine.
PyObject* handle_repr(PyObject*) {
  return guard([] { return to_py(std::string_view("SubAgentHandle(...)")); });
}

// ---- SubAgentEventStream ----------------------------------------------------------

// The longest wait `recv` honours; a larger time-out waits as long (a wait past
// the clock's range would wrap around and end at once).
constexpr uint64_t kLongestWaitMs = uint64_t{100} * 365 * 24 * 3600 * 1000;

// The next event, if one came within the time-out, and the stream's mutex, which
// the caller holds until the event is converted.
struct Received {
  // Declared before `event` so that it is destroyed after it: members go in reverse order, and the
  // mutex is still held while the event is freed.
  runtime::AsyncMutex::Guard guard;
  std::optional<OrchestratorEvent> event;
};

asio::awaitable<Received> receive(std::shared_ptr<StreamCell> cell, uint64_t timeout_ms) {
  auto guard = co_await cell->mutex.lock();
  auto next = cell->stream.recv();
  // The cap is 3,153,600,000,000 ms, about 3.15e18 ns, which fits a signed 64-bit count of
  // nanoseconds (up to about 9.22e18). A request for 500 ms stays 500; the largest uint64_t
  // becomes the cap. Time spent waiting for the mutex comes before this and does not count towards
  // the time-out.
  auto got =
      co_await runtime::timeout(std::chrono::milliseconds(std::min(timeout_ms, kLongestWaitMs)), std::move(next));
  Received out{std::move(guard), std::nullopt};
  // The outer optional is empty when the time ran out, the inner one when recv() itself gave no
  // event. Both leave `event` empty, and Python sees None for both.
  if (got && *got) out.event = std::move(**got);
  co_return out;
}

PyObject* stream_recv(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static constexpr Signature<1> kSig{"recv", {"timeout_ms"}, 0};
    auto [timeout_arg] = kSig.parse(args, kwargs);
    uint64_t timeout_ms = 1000;
    // Leaving the argument out and passing None both keep the 1000 ms.
    if (timeout_arg && timeout_arg != Py_None) from_py(timeout_arg, "timeout_ms", timeout_ms);
    Received received = block_on(receive(native<PySubAgentEventStream>(self).cell, timeout_ms), "{}");
    if (!received.event) return none();
    Json value;
    // Just the engine's conversion to JSON is inside the try; an error from json_to_py below keeps
    // its own type.
    try {
      value = Json(*received.event);
    } catch (const std::exception& e) {
      raise(PyExc_RuntimeError, fmt::format("Failed to serialize event: {}", e.what()));
    }
    return json_to_py(value);
  });
}

PyObject* stream_repr(PyObject*) {
  return guard([] { return to_py(std::string_view("SubAgentEventStream(...)")); });
}

Ref make_stream(SubAgentEventStream stream) {
  return make_object(PySubAgentEventStream{std::make_shared<StreamCell>(std::move(stream))});
}

// ---- SubAgentInfo and SubAgentActivity --------------------------------------------

PySubAgentActivity activity_of(const SubAgentActivity& activity) {
  PySubAgentActivity out{std::string(activity.activity_type()), std::nullopt};
  // The -1 puts everything on one line, so keys b=1 and a=2 give {"a":2,"b":1}. With `replace`,
  // bytes that are not valid UTF-8 become U+FFFD; the default handler would throw on them.
  if (std::optional<Json> data = activity.data()) out.data = data->dump(-1, ' ', false, Json::error_handler_t::replace);
  return out;
}

std::string info_repr(const PySubAgentInfo& record) {
  const SubAgentInfo& info = record.info;
  return fmt::format("SubAgentInfo(id={}, type={}, state={})", info.id, info.agent_type, info.state);
}

std::string activity_repr(const PySubAgentActivity& activity) {
  return fmt::format("SubAgentActivity(type={})", activity.activity_type);
}

// The member pointer is a template argument, so each field gets a getter of its own from one line
// in add_subagent_info. The field's type needs a to_py conversion.
template <auto Member>
PyObject* info_field(PyObject* self, void*) {
  return guard([&] { return to_py(native<PySubAgentInfo>(self).info.*Member); });
}

// Builds a new object at each read, so Python code should not compare two reads with `is`.
PyObject* info_activity(PyObject* self, void*) {
  return guard([&] {
    const auto& activity = native<PySubAgentInfo>(self).info.current_activity;
    if (!activity) return none();
    return make_subagent_activity(*activity);
  });
}

}  // namespace

Ref make_subagent_handle(SubAgentHandle handle) {
  // Copied before the handle is moved into its cell, since the moved-from handle's id can no
  // longer be relied on.
  std::string id = handle.id;
  return make_object(PySubAgentHandle{std::move(id), std::make_shared<HandleCell>(std::move(handle))});
}

Ref make_subagent_info(SubAgentInfo info) { return make_object(PySubAgentInfo{std::move(info)}); }

// Takes a reference because activity_of turns the activity into text and keeps no part of the
// engine's object.
Ref make_subagent_activity(const SubAgentActivity& activity) { return make_object(activity_of(activity)); }

void add_subagent_handle(PyObject* module) {
  using T = PySubAgentHandle;
  TypeBuilder builder("SubAgentHandle", "SubAgent handle for control and monitoring.", sizeof(Object<T>), dealloc<T>);
  // The methods dereference `cell` without a null test, so an instance has to come from
  // make_subagent_handle, which fills it. Construction from Python would break that rule.
  builder.refuse_construction()
      .slot(Py_tp_repr, reinterpret_cast<void*>(handle_repr))
      .property("id", handle_id, nullptr, nullptr)
      .method("state", handle_state, METH_NOARGS, "($self)", "Get current state (non-blocking).")
      .method("pause", handle_pause, METH_NOARGS, "($self)", "Pause execution.")
      .method("resume", handle_resume, METH_NOARGS, "($self)", "Resume execution.")
      .method("cancel", handle_cancel, METH_NOARGS, "($self)", "Cancel execution.")
      .method("wait", handle_wait, METH_NOARGS, "($self)", "Wait for completion and get result.")
      .method("events", handle_events, METH_NOARGS, "($self)", "Subscribe to sub-agent events.");
  add_class<T>(module, builder);
}

void add_subagent_event_stream(PyObject* module) {
  using T = PySubAgentEventStream;
  TypeBuilder builder("SubAgentEventStream", "SubAgent event stream for monitoring sub-agent events.",
                      sizeof(Object<T>), dealloc<T>);
  builder.refuse_construction()
      .slot(Py_tp_repr, reinterpret_cast<void*>(stream_repr))
      .method("recv", stream_recv, "($self, timeout_ms=None)", "Receive next event (blocking with timeout).");
  add_class<T>(module, builder);
}

void add_subagent_info(PyObject* module) {
  using T = PySubAgentInfo;
  TypeBuilder builder("SubAgentInfo", "SubAgent information with metadata and current activity.", sizeof(Object<T>),
                      dealloc<T>);
  // The null setters make the fields read-only. Later changes in the sub-agent show up in a newly
  // made info object, not in this one.
  builder.refuse_construction()
      .slot(Py_tp_repr, reinterpret_cast<void*>(repr_slot_of<T, info_repr>))
      .property("id", info_field<&SubAgentInfo::id>, nullptr, nullptr)
      .property("agent_type", info_field<&SubAgentInfo::agent_type>, nullptr, nullptr)
      .property("description", info_field<&SubAgentInfo::description>, nullptr, nullptr)
      .property("state", info_field<&SubAgentInfo::state>, nullptr, nullptr)
      .property("parent_id", info_field<&SubAgentInfo::parent_id>, nullptr, nullptr)
      .property("created_at", info_field<&SubAgentInfo::created_at>, nullptr, nullptr)
      .property("updated_at", info_field<&SubAgentInfo::updated_at>, nullptr, nullptr)
      .property("current_activity", info_activity, nullptr, nullptr);
  add_class<T>(module, builder);
}

void add_subagent_activity(PyObject* module) {
  using T = PySubAgentActivity;
  TypeBuilder builder("SubAgentActivity", "SubAgent activity type.", sizeof(Object<T>), dealloc<T>);
  // `data` reaches Python as a string, not a dict: callers test it for None and then parse it as
  // JSON.
  builder.refuse_construction()
      .slot(Py_tp_repr, reinterpret_cast<void*>(repr_slot_of<T, activity_repr>))
      .property("activity_type", get_field<&T::activity_type>, nullptr,
                "Get activity type (idle, calling_tool, requesting_llm, waiting_for_control).")
      .property("data", get_field<&T::data>, nullptr, "Get activity data (JSON string for tool args, etc.).");
  add_class<T>(module, builder);
}

}  // namespace uruz::py
