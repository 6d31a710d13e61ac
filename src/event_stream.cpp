// `EventStream`: the receiving end of a streamed run's event channel, read by a
// for loop or an async for loop. Events are taken from the channel in batches into
// the stream's own buffer and handed out from there with the interpreter lock
// held, so a reader that keeps up takes no runtime round trip per event. Only when
// nothing is buffered does a reader wait: a sync reader natively on its own
// thread (lock released); an async reader's awaitable on a future of its event
// loop, which the loop's own thread completes when an eventfd it watches becomes
// readable, so no engine thread takes the interpreter lock for it. Every waiting
// reader is rung when the channel gets something, and an event is taken only by
// the reader that hands it out, so a reader that gives up loses nothing.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "agent/event.hpp"
#include "events.hpp"
#include "py/blocking.hpp"
#include "py/gil.hpp"
#include "py/type_builder.hpp"
#include "runtime/channel.hpp"

namespace uruz::py {

namespace {

// A channel's worth: the most events taken into the buffer at once.
constexpr size_t kBatch = 256;

bool ends_stream(const AgentEvent& event) {
  return std::holds_alternative<AgentEndEvent>(event.payload) || std::holds_alternative<ErrorEvent>(event.payload);
}

// A reader waiting for the channel. It is rung on the sending thread, under the
// channel's lock, whenever a value or the end may have arrived: it must not block.
class Bell {
 public:
  virtual ~Bell() = default;
  virtual void ring() = 0;
};

// The readers waiting for the channel, and whether a wake-up is parked on it for
// them. A leaf lock: nothing else is taken while it is held.
struct Bells {
  std::mutex mutex;
  std::vector<Bell*> waiting;
  bool parked = false;

  void ring_all() {
    std::lock_guard lock(mutex);
    parked = false;
    for (Bell* bell : waiting) bell->ring();
  }
  void add(Bell* bell) {
    std::lock_guard lock(mutex);
    waiting.push_back(bell);
  }
  void remove(Bell* bell) {
    std::lock_guard lock(mutex);
    std::erase(waiting, bell);
  }
};

// A thread that waits natively, with the interpreter lock released.
class ThreadBell final : public Bell {
 public:
  void ring() override {
    rung_.store(true, std::memory_order_release);
    rung_.notify_one();
  }
  void wait() {
    rung_.wait(false, std::memory_order_acquire);
    rung_.store(false, std::memory_order_relaxed);
  }

 private:
  std::atomic<bool> rung_{false};
};

struct LoopWaits;

}  // namespace

struct EventStreamState {
  explicit EventStreamState(runtime::Receiver<AgentEvent> r) : receiver(std::move(r)) {}
  ~EventStreamState() {
    std::lock_guard lock(mutex);
    if (ticket) receiver.unpark(*ticket);
  }

  enum class Next { Event, End, Nothing };

  // Under `mutex`: the next event, End once the stream has nothing more, or
  // Nothing yet.
  Next take(std::optional<AgentEvent>& out) {
    if (buffer.empty() && !ended) refill();
    if (buffer.empty()) return ended ? Next::End : Next::Nothing;
    out.emplace(std::move(buffer.front()));
    buffer.pop_front();
    return Next::Event;
  }

  // Under `mutex`: an event whose hand-out failed goes back in front.
  void give_back(AgentEvent event) { buffer.push_front(std::move(event)); }

  // Under `mutex`, after `take` found Nothing, with the caller's bell among the
  // waiting: has the channel ring the bells when something arrives. False when
  // something is there already (take again).
  bool arm() {
    {
      std::lock_guard lock(bells->mutex);
      if (bells->parked) return true;
      bells->parked = true;
    }
    auto parked = receiver.park([bells = bells] { bells->ring_all(); });
    if (!parked) {
      std::lock_guard lock(bells->mutex);
      bells->parked = false;
      return false;
    }
    ticket = std::move(parked);
    return true;
  }

  std::mutex mutex;
  runtime::Receiver<AgentEvent> receiver;  // closed once the stream's end is taken
  std::deque<AgentEvent> buffer;           // taken from the channel, not handed out yet
  bool ended = false;                      // nothing more comes into the buffer
  std::optional<runtime::WaitList::Ticket> ticket;
  std::shared_ptr<Bells> bells = std::make_shared<Bells>();
  // Set once the end or error event (or the end of the channel) was handed out.
  std::atomic<bool> done{false};
  // With the interpreter lock: the event loops with waits on this stream.
  std::vector<std::weak_ptr<LoopWaits>> loops;

 private:
  // Takes what the channel holds. The run's last event ends the stream: what
  // follows it is never read, and the receiver is dropped at once, so the run
  // never waits on a reader that is done.
  void refill() {
    auto polled = receiver.try_recv_many(buffer, kBatch);
    for (size_t i = 0; i < buffer.size(); ++i) {
      if (ends_stream(buffer[i])) {
        buffer.erase(buffer.begin() + static_cast<std::ptrdiff_t>(i) + 1, buffer.end());
        finish();
        return;
      }
    }
    if (polled == runtime::Receiver<AgentEvent>::Polled::Ended) finish();
  }
  void finish() {
    ended = true;
    if (ticket) receiver.unpark(*ticket);
    ticket.reset();
    receiver.close();
  }
};

namespace {

using Next = EventStreamState::Next;

[[noreturn]] void stream_exhausted(PyObject* type) { raise(type, "stream exhausted"); }

// The Python object for what a take found (the done flag set at the end). An
// event that cannot be made into an object goes back to the stream.
Ref hand_out(EventStreamState& state, Next got, std::optional<AgentEvent>& event, PyObject* stop_type) {
  if (got == Next::End) {
    state.done = true;
    stream_exhausted(stop_type);
  }
  try {
    // Made before the event is taken apart, so that a failure gives it back whole.
    Ref object = make_object(PyAgentEvent{});
    const bool last = ends_stream(*event);
    native<PyAgentEvent>(object.get()) = convert_event(std::move(*event));
    if (last) state.done = true;
    return object;
  } catch (...) {
    std::lock_guard lock(state.mutex);
    state.give_back(std::move(*event));
    throw;
  }
}

// Waits on the calling thread, with the interpreter lock released, until a take
// finds something.
Next wait_natively(EventStreamState& state, std::optional<AgentEvent>& event) {
  GilRelease release;
  ThreadBell bell;
  state.bells->add(&bell);
  struct Leave {
    EventStreamState& state;
    ThreadBell& bell;
    ~Leave() { state.bells->remove(&bell); }
  } leave{state, bell};
  while (true) {
    {
      std::lock_guard lock(state.mutex);
      Next got = state.take(event);
      if (got != Next::Nothing) return got;
      if (!state.arm()) continue;
    }
    bell.wait();
  }
}

PyObject* stream_next(PyObject* self) {
  return guard([&] {
    auto& record = native<PyEventStream>(self);
    auto use = record.use.exclusive();
    std::shared_ptr<EventStreamState> state = record.state;
    if (state->done) stream_exhausted(PyExc_StopIteration);
    std::optional<AgentEvent> event;
    Next got;
    {
      std::lock_guard lock(state->mutex);
      got = state->take(event);
    }
    if (got == Next::Nothing) {
      refuse_in_forked_child();
      refuse_on_runtime_thread();
      got = wait_natively(*state, event);
    }
    return hand_out(*state, got, event, PyExc_StopIteration);
  });
}

// ---- async iteration --------------------------------------------------------------

// A Python callable bound to a native value, which it owns (freed with the callable).
template <class T>
Ref bound_callable(PyMethodDef* def, std::unique_ptr<T> value) {
  auto free_value = [](PyObject* capsule) {
    delete static_cast<T*>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
  };
  Ref capsule = Ref::steal(PyCapsule_New(value.get(), def->ml_name, free_value));
  if (!capsule) throw Raised{};
  static_cast<void>(value.release());  // the capsule owns it now
  return Ref::steal(PyCFunction_New(def, capsule.get()));
}

template <class T>
T& bound_value(PyObject* capsule) {
  return *static_cast<T*>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
}

Ref call_method(PyObject* object, const char* name) { return Ref::steal(PyObject_CallMethod(object, name, nullptr)); }

Ref call_method(PyObject* object, const char* name, PyObject* argument) {
  return Ref::steal(PyObject_CallMethod(object, name, "O", argument));
}

bool is_true(const Ref& value) {
  int truth = PyObject_IsTrue(value.get());
  if (truth < 0) throw Raised{};
  return truth == 1;
}

Ref running_loop() {
  static PyObject* get_running_loop = [] {
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    return Ref::steal(PyObject_GetAttrString(asyncio.get(), "get_running_loop")).release();
  }();
  return Ref::steal(PyObject_CallNoArgs(get_running_loop));
}

PyObject* on_readable(PyObject* capsule, PyObject*);
PyMethodDef g_on_readable{"event_stream_readable", on_readable, METH_NOARGS, nullptr};

// The waits of one event loop on one stream: the futures its awaiting readers
// sleep on, which say only "look again" (the event is taken by the reader when it
// resumes, so a reader cancelled in between takes nothing). While any is pending
// the loop watches an eventfd that the stream's bell makes readable; the loop's
// reader callback keeps this record (and so the stream's state) alive meanwhile.
// Everything but `fd` is used with the interpreter lock held, on the loop's thread.
struct LoopWaits final : Bell, std::enable_shared_from_this<LoopWaits> {
  LoopWaits(std::shared_ptr<EventStreamState> s, Ref l) : state(std::move(s)), loop(std::move(l)) {
    fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
      PyErr_SetFromErrno(PyExc_OSError);
      throw Raised{};
    }
  }
  ~LoopWaits() override {
    if (ringing) state->bells->remove(this);
    close(fd);
  }

  // Any thread: makes the eventfd readable.
  void ring() override {
    const uint64_t one = 1;
    ssize_t written = write(fd, &one, sizeof one);
    (void)written;  // a full counter is readable all the same
  }

  // A new future to sleep on, watched until it is done or given up.
  Ref sleep_on() {
    Ref future = call_method(loop.get(), "create_future");
    if (!watching) {
      auto self = std::make_unique<std::shared_ptr<LoopWaits>>(shared_from_this());
      Ref callback = bound_callable(&g_on_readable, std::move(self));
      Ref fd_object = Ref::steal(PyLong_FromLong(fd));
      Ref added = Ref::steal(PyObject_CallMethod(loop.get(), "add_reader", "OO", fd_object.get(), callback.get()));
      watching = true;
    }
    if (!ringing) {
      state->bells->add(this);
      ringing = true;
    }
    pending.push_back(future);
    return future;
  }

  // A reader that gives up (cancelled, closed, dropped) stops sleeping on `future`.
  void give_up(PyObject* future) {
    std::erase_if(pending, [&](const Ref& f) { return f.get() == future; });
    if (pending.empty()) stop_watching();
  }

  // The loop's reader callback: every sleeping reader looks again.
  void wake_all() {
    auto keep = shared_from_this();  // stop_watching drops the loop's reference
    uint64_t count;
    while (read(fd, &count, sizeof count) > 0) {
    }
    std::deque<Ref> woken;
    woken.swap(pending);
    stop_watching();
    for (const Ref& future : woken)
      if (!is_true(call_method(future.get(), "done"))) call_method(future.get(), "set_result", Py_None);
  }

  void stop_watching() {
    if (ringing) {
      state->bells->remove(this);
      ringing = false;
    }
    if (watching) {
      watching = false;
      if (!is_true(call_method(loop.get(), "is_closed"))) {
        Ref fd_object = Ref::steal(PyLong_FromLong(fd));
        call_method(loop.get(), "remove_reader", fd_object.get());
      }
    }
  }

  std::shared_ptr<EventStreamState> state;
  Ref loop;
  int fd = -1;
  std::deque<Ref> pending;
  bool watching = false;  // the loop watches `fd`
  bool ringing = false;   // among the stream's bells
};

PyObject* on_readable(PyObject* capsule, PyObject*) {
  return guard([&] {
    bound_value<std::shared_ptr<LoopWaits>>(capsule)->wake_all();
    return Ref::borrow(Py_None);
  });
}

// The waits of `loop` on the stream, made on first use.
std::shared_ptr<LoopWaits> waits_of(const std::shared_ptr<EventStreamState>& state, const Ref& loop) {
  std::erase_if(state->loops, [](const std::weak_ptr<LoopWaits>& w) { return w.expired(); });
  for (const auto& weak : state->loops)
    if (auto waits = weak.lock(); waits && waits->loop.get() == loop.get()) return waits;
  auto waits = std::make_shared<LoopWaits>(state, loop);
  state->loops.push_back(waits);
  return waits;
}

// The awaitable that `__anext__` gives: it takes the next event when it is awaited
// (at once when one is buffered, without a trip through the event loop), and
// otherwise sleeps on a future of the loop until the stream's bell rings.
struct PyNextEvent {
  std::shared_ptr<EventStreamState> state;
  std::shared_ptr<LoopWaits> waits;  // while asleep
  Ref future;                        // while asleep
  bool finished = false;

  void wake_up() {
    if (!future) return;
    waits->give_up(future.get());
    future = Ref();
    waits.reset();
  }
};

// One step of the awaitable: the event (as StopIteration's value), the end
// (StopAsyncIteration), or the future to sleep on.
PyObject* next_event_step(PyObject* self) {
  return guard([&] {
    auto& wait = native<PyNextEvent>(self);
    if (wait.finished) raise(PyExc_RuntimeError, "cannot reuse already awaited __anext__()");
    if (wait.future) {
      if (!is_true(call_method(wait.future.get(), "done"))) return wait.future;
      wait.wake_up();
    }
    EventStreamState& state = *wait.state;
    std::optional<AgentEvent> event;
    Next got;
    {
      std::lock_guard lock(state.mutex);
      got = state.take(event);
    }
    if (got == Next::Nothing) {
      refuse_in_forked_child();
      auto waits = waits_of(wait.state, running_loop());
      Ref future = waits->sleep_on();
      {
        std::lock_guard lock(state.mutex);
        while ((got = state.take(event)) == Next::Nothing && !state.arm()) {
        }
      }
      if (got == Next::Nothing) {
        wait.waits = std::move(waits);
        wait.future = future;
        // What a future's own __await__ does before handing itself to the task.
        if (PyObject_SetAttrString(future.get(), "_asyncio_future_blocking", Py_True) < 0) throw Raised{};
        return future;
      }
      waits->give_up(future.get());
    }
    wait.finished = true;
    Ref item = hand_out(state, got, event, PyExc_StopAsyncIteration);
    PyErr_SetObject(PyExc_StopIteration, item.get());
    throw Raised{};
  });
}

PyObject* next_event_send(PyObject* self, PyObject*) { return next_event_step(self); }

// An exception thrown in (the task's cancellation) ends the wait; nothing was taken.
PyObject* next_event_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  auto& wait = native<PyNextEvent>(self);
  wait.finished = true;
  try {
    wait.wake_up();
  } catch (const Raised&) {
    PyErr_Clear();
  }
  if (nargs < 1 || nargs > 3) {
    PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
    return nullptr;
  }
  PyObject* kind = args[0];
  if (PyExceptionInstance_Check(kind)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(kind)), kind);
  } else if (PyExceptionClass_Check(kind)) {
    PyErr_SetObject(kind, nargs > 1 ? args[1] : Py_None);
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
  }
  return nullptr;
}

PyObject* next_event_close(PyObject* self, PyObject*) {
  return guard([&] {
    auto& wait = native<PyNextEvent>(self);
    wait.finished = true;
    wait.wake_up();
    return Ref::borrow(Py_None);
  });
}

void next_event_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  try {
    native<PyNextEvent>(self).wake_up();
  } catch (const Raised&) {
    PyErr_WriteUnraisable(self);
  }
  native<PyNextEvent>(self).~PyNextEvent();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

int next_event_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(native<PyNextEvent>(self).future.get());
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int next_event_clear(PyObject* self) {
  auto& wait = native<PyNextEvent>(self);
  try {
    wait.wake_up();
  } catch (const Raised&) {
    PyErr_Clear();
  }
  return 0;
}

PyObject* self_iter(PyObject* self) {
  Py_INCREF(self);
  return self;
}

// The class of the awaitable, made the first time one is needed; not a module
// attribute.
PyTypeObject* next_event_type() {
  static PyTypeObject* type = [] {
    TypeBuilder builder("EventStreamNext",
                        "Awaitable of the next event of an `EventStream`, made by each `__anext__` call.\n\n"
                        "Awaiting it takes the next event, or raises `StopAsyncIteration` at the end.",
                        sizeof(Object<PyNextEvent>), next_event_dealloc);
    builder.gc(next_event_traverse, next_event_clear)
        .slot(Py_am_await, reinterpret_cast<void*>(self_iter))
        .slot(Py_tp_iter, reinterpret_cast<void*>(self_iter))
        .slot(Py_tp_iternext, reinterpret_cast<void*>(next_event_step))
        .method("send", next_event_send, METH_O, "($self, value, /)", "Takes the next step of the wait.")
        .method("throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(next_event_throw)), METH_FASTCALL,
                "($self, typ, val=None, tb=None, /)", "Ends the wait with an exception.")
        .method("close", next_event_close, METH_NOARGS, "($self, /)", "Ends the wait.");
    return builder.build();
  }();
  return type;
}

PyObject* stream_anext(PyObject* self) {
  return guard([&] {
    auto& record = native<PyEventStream>(self);
    auto use = record.use.shared();
    if (record.state->done) stream_exhausted(PyExc_StopAsyncIteration);
    running_loop();  // only inside a running loop
    return make_object(PyNextEvent{record.state, nullptr, Ref(), false}, next_event_type());
  });
}

constexpr const char* kStreamDoc =
    "Iterator / async-iterator that yields AgentEvents from a streaming execution.\n\n"
    "Sync usage:  `for event in session.stream(prompt):`\n"
    "Async usage: `async for event in session.stream(prompt):`";

}  // namespace

Ref make_event_stream(runtime::Receiver<AgentEvent> receiver) {
  return make_object(PyEventStream{std::make_shared<EventStreamState>(std::move(receiver)), {}});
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

}  // namespace uruz::py
