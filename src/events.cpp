#include "events.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "agent/event.hpp"
#include "py/blocking.hpp"
#include "py/gil.hpp"
#include "py/text_form.hpp"
#include "py/type_builder.hpp"
#include "runtime/async_lock.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/runtime.hpp"

namespace uruz::py {

// ---- conversion -------------------------------------------------------------

namespace {

// 0 for a true flag, 1 for a false one: the exit-code reading of a success flag.
int32_t exit_code_of(bool success) { return success ? 0 : 1; }

void fill(PyAgentEvent& out, const AgentStartEvent& e) {
  out.event_type = "start";
  out.prompt = e.prompt;
}

void fill(PyAgentEvent& out, const TurnStartEvent& e) {
  out.event_type = "turn_start";
  out.turn = e.turn;
}

void fill(PyAgentEvent& out, const TextDeltaEvent& e) {
  out.event_type = "text_delta";
  out.text = e.text;
}

void fill(PyAgentEvent& out, const ToolStartEvent& e) {
  out.event_type = "tool_start";
  out.tool_id = e.id;
  out.tool_name = e.name;
}

void fill(PyAgentEvent& out, const ToolInputDeltaEvent& e) {
  out.event_type = "tool_input_delta";
  out.text = e.delta;
}

void fill(PyAgentEvent& out, const ToolEndEvent& e) {
  out.event_type = "tool_end";
  out.tool_id = e.id;
  out.tool_name = e.name;
  out.tool_output = e.output;
  out.exit_code = e.exit_code;
}

void fill(PyAgentEvent& out, const ToolOutputDeltaEvent& e) {
  out.event_type = "tool_output_delta";
  out.tool_id = e.id;
  out.tool_name = e.name;
  out.text = e.delta;
}

void fill(PyAgentEvent& out, const TurnEndEvent& e) {
  out.event_type = "turn_end";
  out.turn = e.turn;
  out.total_tokens = e.usage.total_tokens;
}

void fill(PyAgentEvent& out, const AgentEndEvent& e) {
  out.event_type = "end";
  out.text = e.text;
  out.total_tokens = e.usage.total_tokens;
}

void fill(PyAgentEvent& out, const ErrorEvent& e) {
  out.event_type = "error";
  out.error = e.message;
}

// The start record has no description, so `prompt` stays unset.
void fill(PyAgentEvent& out, const SubagentStartEvent& e) {
  out.event_type = "subagent_start";
  out.tool_id = e.task_id;
  out.text = e.session_id;
  out.tool_name = e.agent;
}

void fill(PyAgentEvent& out, const SubagentProgressEvent& e) {
  out.event_type = "subagent_progress";
  out.tool_id = e.task_id;
  out.text = e.session_id + ": " + e.status;
}

void fill(PyAgentEvent& out, const SubagentEndEvent& e) {
  out.event_type = "subagent_end";
  out.tool_id = e.task_id;
  out.text = e.session_id;
  out.tool_name = e.agent;
  out.tool_output = e.output;
  out.exit_code = exit_code_of(e.success);
}

void fill(PyAgentEvent& out, const BtwAnswerEvent& e) {
  out.event_type = "btw_answer";
  out.question = e.question;
  out.answer = e.answer;
  out.total_tokens = e.usage.total_tokens;
}

// The kinds that EventType names are delivered under their own names, with the
// tool call (or the external task) they concern.

void fill(PyAgentEvent& out, const ConfirmationRequiredEvent& e) {
  out.event_type = "confirmation_required";
  out.tool_id = e.tool_id;
  out.tool_name = e.tool_name;
}

void fill(PyAgentEvent& out, const ConfirmationReceivedEvent& e) {
  out.event_type = "confirmation_received";
  out.tool_id = e.tool_id;
}

void fill(PyAgentEvent& out, const ConfirmationTimeoutEvent& e) {
  out.event_type = "confirmation_timeout";
  out.tool_id = e.tool_id;
}

void fill(PyAgentEvent& out, const PermissionDeniedEvent& e) {
  out.event_type = "permission_denied";
  out.tool_id = e.tool_id;
  out.tool_name = e.tool_name;
  out.text = e.reason;
}

void fill(PyAgentEvent& out, const ExternalTaskPendingEvent& e) {
  out.event_type = "external_task_pending";
  out.tool_id = e.task_id;
  out.tool_name = e.command_type;
}

void fill(PyAgentEvent& out, const ExternalTaskCompletedEvent& e) {
  out.event_type = "external_task_completed";
  out.tool_id = e.task_id;
  out.exit_code = exit_code_of(e.success);
}

// Every other kind.
template <class E>
void fill(PyAgentEvent& out, const E&) {
  out.event_type = "unknown";
}

}  // namespace

PyAgentEvent convert_event(const AgentEvent& event) {
  PyAgentEvent out;
  std::visit([&out](const auto& e) { fill(out, e); }, event.payload);
  return out;
}

std::string repr(const PyAgentEvent& event) {
  if (event.event_type == "end") return fmt::format("AgentEvent(type='end', tokens={})", event.total_tokens.value_or(0));
  if (event.event_type == "text_delta") {
    return fmt::format("AgentEvent(type='text_delta', text={})", debug_form(event.text.value_or("")));
  }
  if (event.event_type == "tool_start") {
    return fmt::format("AgentEvent(type='tool_start', tool='{}')", event.tool_name.value_or(""));
  }
  return fmt::format("AgentEvent(type='{}')", event.event_type);
}

// ---- the stream ---------------------------------------------------------------

struct EventStreamState {
  explicit EventStreamState(runtime::Receiver<AgentEvent> r) : receiver(std::move(r)) {}

  // Whoever holds it may wait on the receiver.
  runtime::AsyncMutex receiving;
  runtime::Receiver<AgentEvent> receiver;
  // Events taken from the channel for an async wait that was given up before it
  // got them; the next receive hands them out first.
  std::mutex returned_mutex;
  std::deque<AgentEvent> returned;
  // Set once the end or error event (or the end of the channel) was handed out.
  std::atomic<bool> done{false};

  // Puts an event back in front of those still to be read.
  void give_back(AgentEvent event) {
    std::lock_guard lock(returned_mutex);
    returned.push_front(std::move(event));
  }

  std::optional<AgentEvent> take_returned() {
    std::lock_guard lock(returned_mutex);
    if (returned.empty()) return std::nullopt;
    AgentEvent event = std::move(returned.front());
    returned.pop_front();
    return event;
  }
};

namespace {

bool ends_stream(const AgentEvent& event) {
  return std::holds_alternative<AgentEndEvent>(event.payload) || std::holds_alternative<ErrorEvent>(event.payload);
}

// One receive, still holding the right to receive: the next event, or nullopt
// when the channel has ended. The receiver is dropped as soon as the run's last
// event or the channel's end is seen, so the run never waits on a reader that is
// done. Whoever holds the guard decides what becomes of the event before the next
// receive may start, which keeps the events in their order.
struct Received {
  runtime::AsyncMutex::Guard guard;
  std::optional<AgentEvent> event;
};

asio::awaitable<Received> receive_holding(std::shared_ptr<EventStreamState> state) {
  auto guard = co_await state->receiving.lock();
  if (auto back = state->take_returned()) co_return Received{std::move(guard), std::move(back)};
  std::optional<AgentEvent> event = co_await state->receiver.recv();
  if (!event || ends_stream(*event)) state->receiver.close();
  co_return Received{std::move(guard), std::move(event)};
}

asio::awaitable<std::optional<AgentEvent>> receive(std::shared_ptr<EventStreamState> state) {
  Received got = co_await receive_holding(std::move(state));
  co_return std::move(got.event);
}

[[noreturn]] void stream_exhausted(PyObject* type) { raise(type, "stream exhausted"); }

// The Python object for a received event (the done flag set at the end).
Ref hand_out(EventStreamState& state, std::optional<AgentEvent> event, PyObject* stop_type) {
  if (!event) {
    state.done = true;
    stream_exhausted(stop_type);
  }
  if (ends_stream(*event)) state.done = true;
  return make_object(convert_event(*event));
}

PyObject* stream_next(PyObject* self) {
  return guard([&] {
    auto& record = native<PyEventStream>(self);
    auto use = record.use.exclusive();
    auto state = record.state;
    if (state->done) stream_exhausted(PyExc_StopIteration);
    auto event = block_on(receive(state), "Failed to receive event: {}");
    return hand_out(*state, std::move(event), PyExc_StopIteration);
  });
}

// A Python callable bound to a native value, which it owns (freed with the callable).
template <class T>
Ref bound_callable(PyMethodDef* def, std::unique_ptr<T> value) {
  auto free_value = [](PyObject* capsule) {
    delete static_cast<T*>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
  };
  Ref capsule = Ref::steal(PyCapsule_New(value.get(), def->ml_name, free_value));
  value.release();
  return Ref::steal(PyCFunction_New(def, capsule.get()));
}

template <class T>
T& bound_value(PyObject* capsule) {
  return *static_cast<T*>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
}

Ref call_method(PyObject* object, const char* name) {
  return Ref::steal(PyObject_CallMethod(object, name, nullptr));
}

Ref call_method(PyObject* object, const char* name, PyObject* argument) {
  return Ref::steal(PyObject_CallMethod(object, name, "O", argument));
}

bool is_true(const Ref& value) {
  int truth = PyObject_IsTrue(value.get());
  if (truth < 0) throw Raised{};
  return truth == 1;
}

// Done callback of an async wait's future: a cancelled future stops the wait.
PyObject* stop_wait(PyObject* capsule, PyObject* future) {
  return guard([&] {
    if (is_true(call_method(future, "cancelled"))) bound_value<runtime::CancellationToken>(capsule).cancel();
    return Ref::borrow(Py_None);
  });
}

PyMethodDef g_stop_wait{"stop_event_wait", stop_wait, METH_O, nullptr};

// What one async wait hands to the event loop's thread: the received event and
// the right to receive, given up only once the event is handed out or put back.
struct Delivery {
  Ref future;
  std::shared_ptr<EventStreamState> state;
  Received received;  // no event: the channel has ended

  Delivery(Ref f, std::shared_ptr<EventStreamState> s, Received r)
      : future(std::move(f)), state(std::move(s)), received(std::move(r)) {}
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;
  // An event that was never handed out goes back to the stream (a loop that was
  // dropped without running the delivery).
  ~Delivery() {
    if (received.event) state->give_back(std::move(*received.event));
    received.guard.release();
  }
};

// Runs on the event loop's thread: completes the future, unless it was given up
// meanwhile; then its event goes back to the stream for the next receive.
PyObject* deliver(PyObject* capsule, PyObject*) {
  return guard([&] {
    Delivery& d = bound_value<Delivery>(capsule);
    // The right to receive passes on when this call ends, whatever happens.
    struct ReleaseAtEnd {
      Delivery& d;
      ~ReleaseAtEnd() {
        if (d.received.event) d.state->give_back(std::move(*d.received.event));
        d.received.event.reset();
        d.received.guard.release();
      }
    } release_at_end{d};
    if (is_true(call_method(d.future.get(), "done"))) return Ref::borrow(Py_None);
    try {
      std::optional<AgentEvent> event = std::move(d.received.event);
      d.received.event.reset();
      Ref item = hand_out(*d.state, std::move(event), PyExc_StopAsyncIteration);
      call_method(d.future.get(), "set_result", item.get());
    } catch (const Raised&) {
      if (!PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) throw;
      PyObject *type, *value, *traceback;
      PyErr_Fetch(&type, &value, &traceback);
      PyErr_NormalizeException(&type, &value, &traceback);
      Ref type_ref = Ref::steal(type), value_ref = Ref::steal(value);
      Ref traceback_ref = traceback ? Ref::steal(traceback) : Ref();
      call_method(d.future.get(), "set_exception", value_ref.get());
    }
    return Ref::borrow(Py_None);
  });
}

PyMethodDef g_deliver{"deliver_event", deliver, METH_NOARGS, nullptr};

// The two Python objects an async wait needs, held without the interpreter lock:
// plain pointers, released only by `finish` with the lock held (or left to the
// process when the interpreter has shut down).
struct AsyncWait {
  PyObject* loop;
  PyObject* future;

  // `got`: the receive's outcome, or none when the wait was stopped. An event
  // that cannot be handed to the loop goes back to the stream.
  void finish(const std::shared_ptr<EventStreamState>& state, std::optional<Received> got) {
    with_gil_unless_exiting([&] {
      Ref loop_ref = Ref::steal(std::exchange(loop, nullptr));
      Ref future_ref = Ref::steal(std::exchange(future, nullptr));
      if (!got) return;
      try {
        // The loop is closed when this fails: nobody awaits the future any more,
        // and dropping the callable puts the event back.
        Ref callable = bound_callable(&g_deliver, std::make_unique<Delivery>(future_ref, state, std::move(*got)));
        got.reset();
        call_method(loop_ref.get(), "call_soon_threadsafe", callable.get());
      } catch (const Raised&) {
        PyErr_Clear();
      }
    });
    if (got && got->event) state->give_back(std::move(*got->event));
  }
};

asio::awaitable<void> wait_and_deliver(std::shared_ptr<EventStreamState> state, std::shared_ptr<AsyncWait> wait,
                                       runtime::CancellationToken stop) {
  auto got = co_await runtime::until_cancelled(receive_holding(state), stop);
  auto job = [state, wait, got = std::move(got)]() mutable { wait->finish(state, std::move(got)); };
  co_await runtime::spawn_blocking(std::move(job));
}

// An asyncio future of the running loop, completed from the runtime through the
// loop's call_soon_threadsafe: no thread is parked while the event is awaited,
// and cancelling the future stops the wait.
PyObject* stream_anext(PyObject* self) {
  return guard([&] {
    auto& record = native<PyEventStream>(self);
    auto use = record.use.shared();
    if (record.state->done) stream_exhausted(PyExc_StopAsyncIteration);
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    Ref loop = call_method(asyncio.get(), "get_running_loop");
    Ref future = call_method(loop.get(), "create_future");
    runtime::CancellationToken stop;
    Ref on_done = bound_callable(&g_stop_wait, std::make_unique<runtime::CancellationToken>(stop));
    call_method(future.get(), "add_done_callback", on_done.get());
    auto wait = std::make_shared<AsyncWait>(AsyncWait{Ref(loop).release(), Ref(future).release()});
    runtime::Runtime& rt = shared_runtime();
    runtime::spawn(rt.executor(), wait_and_deliver(record.state, std::move(wait), std::move(stop)));
    return future;
  });
}

PyObject* self_iter(PyObject* self) {
  Py_INCREF(self);
  return self;
}

constexpr const char* kStreamDoc =
    "Iterator / async-iterator that yields AgentEvents from a streaming execution.\n\n"
    "Sync usage:  `for event in session.stream(prompt):`\n"
    "Async usage: `async for event in session.stream(prompt):`";

constexpr const char* kEventTypeDoc =
    "String constants for the kind of an `AgentEvent`.\n\n"
    "Use them instead of raw strings to avoid typos and to get completion in editors:\n\n"
    "    for event in session.stream(\"Explain this repository\"):\n"
    "        if event.event_type == EventType.TEXT_DELTA:\n"
    "            print(event.text, end=\"\")\n"
    "        elif event.event_type == EventType.END:\n"
    "            print(f\"\\n[{event.total_tokens} tokens]\")";

constexpr std::pair<const char*, const char*> kEventTypes[] = {
    {"START", "start"},
    {"TURN_START", "turn_start"},
    {"TEXT_DELTA", "text_delta"},
    {"TOOL_START", "tool_start"},
    {"TOOL_END", "tool_end"},
    {"TOOL_OUTPUT_DELTA", "tool_output_delta"},
    {"TURN_END", "turn_end"},
    {"END", "end"},
    {"ERROR", "error"},
    {"CONFIRMATION_REQUIRED", "confirmation_required"},
    {"CONFIRMATION_RECEIVED", "confirmation_received"},
    {"CONFIRMATION_TIMEOUT", "confirmation_timeout"},
    {"EXTERNAL_TASK_PENDING", "external_task_pending"},
    {"EXTERNAL_TASK_COMPLETED", "external_task_completed"},
    {"PERMISSION_DENIED", "permission_denied"},
};

struct PyEventType {};

}  // namespace

Ref make_event_stream(runtime::Receiver<AgentEvent> receiver) {
  return make_object(PyEventStream{std::make_shared<EventStreamState>(std::move(receiver)), {}});
}

void add_agent_event(PyObject* module) {
  using T = PyAgentEvent;
  TypeBuilder builder("AgentEvent", "A single event from the agent's streaming output.", sizeof(Object<T>),
                      dealloc<T>);
  builder.slot(Py_tp_repr, reinterpret_cast<void*>(repr_slot<T>))
      .property("event_type", get_field<&T::event_type>, nullptr, "The kind of the event (see `EventType`).")
      .property("text", get_field<&T::text>, nullptr, "Streamed text, the final answer or other text of the event.")
      .property("tool_name", get_field<&T::tool_name>, nullptr, "Name of the tool (or sub-agent) concerned.")
      .property("tool_id", get_field<&T::tool_id>, nullptr, "Id of the tool call (or task) concerned.")
      .property("tool_output", get_field<&T::tool_output>, nullptr, "Output of a finished tool call.")
      .property("exit_code", get_field<&T::exit_code>, nullptr, "0 for success, 1 for failure.")
      .property("turn", get_field<&T::turn>, nullptr, "Number of the turn.")
      .property("prompt", get_field<&T::prompt>, nullptr, "The prompt that started the run.")
      .property("error", get_field<&T::error>, nullptr, "Message of an error event.")
      .property("total_tokens", get_field<&T::total_tokens>, nullptr, "Tokens used so far.")
      .property("question", get_field<&T::question>, nullptr, "Question of a side-question answer.")
      .property("answer", get_field<&T::answer>, nullptr, "Answer of a side-question answer.");
  add_class<T>(module, builder);
}

void add_event_stream(PyObject* module) {
  using T = PyEventStream;
  TypeBuilder builder("EventStream", kStreamDoc, sizeof(Object<T>), dealloc<T>);
  builder.slot(Py_tp_iter, reinterpret_cast<void*>(self_iter))
      .slot(Py_tp_iternext, reinterpret_cast<void*>(stream_next))
      .slot(Py_am_aiter, reinterpret_cast<void*>(self_iter))
      .slot(Py_am_anext, reinterpret_cast<void*>(stream_anext));
  add_class<T>(module, builder);
}

void add_event_type(PyObject* module) {
  using T = PyEventType;
  TypeBuilder builder("EventType", kEventTypeDoc, sizeof(Object<T>), dealloc<T>);
  PyTypeObject* type = builder.add_to(module);
  for (const auto& [name, value] : kEventTypes) {
    Ref text = to_py(std::string_view(value));
    if (PyDict_SetItemString(type->tp_dict, name, text.get()) < 0) throw Raised{};
  }
  PyType_Modified(type);
  Py_INCREF(type);
  type_of<T>() = type;
}

}  // namespace uruz::py
