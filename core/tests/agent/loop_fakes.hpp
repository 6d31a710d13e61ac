// Test doubles for runs of the agent loop: a scripted model client, simple tools,
// a recording hook executor, a confirmation manager, a memory and a queue.
#pragma once

#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "agent/loop.hpp"
#include "agent_memory/agent_memory.hpp"
#include "hitl/confirmation_manager.hpp"
#include "hooks/engine.hpp"
#include "llm/client.hpp"
#include "memory_store/memory_store.hpp"
#include "queue/session_queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "tools/executor.hpp"
#include "tools/tool.hpp"

namespace uruz::testing {

// One scripted answer of the model.
struct Step {
  // Every parameter has a default and the constructor is not explicit, so a script can be written
  // as a braced list such as {Step{"", {call(...)}}, Step{"done"}}. The members without a
  // parameter are set on the object afterwards.
  Step(std::string text_ = {}, std::vector<ToolCall> calls_ = {},
       TokenUsage usage_ = {10, 5, 15, std::nullopt, std::nullopt}, std::optional<std::string> error_ = std::nullopt)
      : text(std::move(text_)), calls(std::move(calls_)), usage(usage_), error(std::move(error_)) {}
  std::string text;
  std::vector<ToolCall> calls;
  TokenUsage usage;
  // In complete() this text is thrown. A stream throws it only if stream_setup_fails is also set;
  // otherwise the pieces are sent and the stream closes without Done, and the text itself goes
  // nowhere.
  std::optional<std::string> error;    // the call fails with this text
  bool stream_without_done = false;    // the stream closes early
  bool stream_setup_fails = false;     // complete_streaming itself fails
  // In a stream the wait happens in the sending task, after complete_streaming has handed out the
  // receiver.
  std::chrono::milliseconds delay{0};  // before the answer
  // Streamed in these pieces (which make up `text`) rather than in two halves.
  std::vector<std::string> text_pieces;
};

// Braces passed for args build a JSON object: {{"text", "a"}} becomes {"text":"a"}.
inline ToolCall call(std::string id, std::string name, Json args) {
  return ToolCall{std::move(id), std::move(name), std::move(args)};
}

// Answers requests from a list of steps, one step for each request, streamed or not, and records
// what it was asked. The steps and the records are shared under one mutex, so a test may read them
// from another thread than the run's.
class ScriptedClient final : public LlmClient {
 public:
  explicit ScriptedClient(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}

  asio::awaitable<LlmResponse> complete(SharedMessages messages, std::optional<std::string> system,
                                        ToolList tools) override {
    // The step is taken and the request recorded before any wait or throw, so calls() also counts
    // requests that fail or are cancelled during the delay. The lock inside take() is gone before
    // the first co_await.
    Step step = take(*messages, system, tools, false);
    if (step.delay.count()) co_await runtime::sleep(step.delay);
    if (step.error) throw Error(*step.error);
    co_return response(step);
  }

  asio::awaitable<runtime::Receiver<StreamEvent>> complete_streaming(SharedMessages messages,
                                                                     std::optional<std::string> system,
                                                                     ToolList tools) override {
    Step step = take(*messages, system, tools, true);
    // A refused stream; the fall-back completion takes the next step.
    if (step.stream_setup_fails) throw Error(step.error.value_or("stream refused"));
    // The events are sent from a task of their own, so the receiver can be returned before they
    // have all been sent, however many there are.
    auto [tx, rx] = runtime::channel<StreamEvent>(kStreamEventCapacity);
    // The lambda captures nothing and gets all it needs as parameters. Parameters are kept in the
    // coroutine's frame, while captures would die with the temporary lambda at the end of this
    // statement.
    runtime::spawn([](runtime::Sender<StreamEvent> tx, Step step) -> asio::awaitable<void> {
      if (step.delay.count()) co_await runtime::sleep(step.delay);
      for (const auto& piece : step.text_pieces) {
        StreamEvent delta{StreamEvent::TextDelta{piece}};
        co_await tx.send(std::move(delta));
      }
      if (!step.text.empty() && step.text_pieces.empty()) {
        // Counted in bytes: "done" is sent as "do" and "ne", and a text of one byte as an empty
        // piece followed by the whole. A test that cares where the cuts fall uses text_pieces.
        size_t half = step.text.size() / 2;
        // Events are built before they are awaited (see the co_await rule in runtime/runtime.hpp).
        StreamEvent first{StreamEvent::TextDelta{step.text.substr(0, half)}};
        co_await tx.send(std::move(first));
        StreamEvent second{StreamEvent::TextDelta{step.text.substr(half)}};
        co_await tx.send(std::move(second));
      }
      // Each call is sent as its start and then its complete arguments in a single delta.
      for (const auto& c : step.calls) {
        StreamEvent start{StreamEvent::ToolUseStart{c.id, c.name}};
        co_await tx.send(std::move(start));
        StreamEvent input{StreamEvent::ToolUseInputDelta{to_text(c.args)}};
        co_await tx.send(std::move(input));
      }
      // Returning ends the task and destroys the sender, so the reader sees the stream close with
      // no Done event.
      if (step.stream_without_done || step.error) co_return;
      // Done repeats the whole answer, with the text and calls already streamed, and is the one
      // event that carries the usage.
      StreamEvent done{StreamEvent::Done{response(step)}};
      co_await tx.send(std::move(done));
    }(std::move(tx), step));
    // The move is spelled out because rx is a structured binding, which is not moved from
    // implicitly on return.
    co_return std::move(rx);
  }

  size_t calls() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }
  struct Request {
    std::vector<Message> messages;
    std::optional<std::string> system;
    ToolList tools;
    bool streaming;
  };
  // Returns a copy, since a reference would outlive the lock. An index past the last request
  // throws std::out_of_range.
  Request request(size_t i) const {
    std::lock_guard lock(mutex_);
    return requests_.at(i);
  }

 private:
  // Records the request, then takes the front step. With a script of two steps, the third request
  // gets "(script exhausted)" without calls, which reads as a normal end of turn, so a run that
  // asks too often ends instead of hanging. The request is recorded even then, so calls() gives 3.
  Step take(const std::vector<Message>& messages, const std::optional<std::string>& system, const ToolList& tools,
            bool streaming) {
    std::lock_guard lock(mutex_);
    requests_.push_back({messages, system, tools, streaming});
    if (steps_.empty()) {
      Step exhausted;
      exhausted.text = "(script exhausted)";
      return exhausted;
    }
    Step s = steps_.front();
    steps_.pop_front();
    return s;
  }
  // Builds the same message for both ways of asking: the text block first, if there is text, then
  // one block for each call. A step with neither gives an empty message.
  static LlmResponse response(const Step& step) {
    LlmResponse r;
    r.message.role = "assistant";
    if (!step.text.empty()) r.message.content.push_back(ContentBlock{ContentBlock::Text{step.text}});
    for (const auto& c : step.calls)
      r.message.content.push_back(ContentBlock{ContentBlock::ToolUse{c.id, c.name, c.args}});
    r.usage = step.usage;
    // Follows from the calls alone, so a script cannot state a stop reason that contradicts its
    // content.
    r.stop_reason = step.calls.empty() ? "end_turn" : "tool_use";
    return r;
  }
  mutable std::mutex mutex_;
  std::deque<Step> steps_;
  std::vector<Request> requests_;
};

// Answers "echo:<text>"; fails when args["fail"] is true; sleeps args["sleep_ms"].
class EchoTool final : public Tool {
 public:
  // The name can be changed so that the same behaviour can be registered as several tools, as
  // LoopFixture does with "write_file".
  explicit EchoTool(std::string name = "echo") : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "Echoes its text."; }
  Json parameters() const override { return Json{{"type", "object"}}; }
  // Works in a fixed order: sleep, stream the chunks, then fail or answer. A call with "fail"
  // therefore still sends its chunks first.
  asio::awaitable<ToolOutput> execute(Json args, ToolContext ctx) override {
    if (args.contains("sleep_ms")) co_await runtime::sleep(std::chrono::milliseconds(args["sleep_ms"].get<int>()));
    // Without a stream sender the chunks are skipped and the final output stays the same.
    if (args.contains("chunks") && ctx.stream_tx)
      for (const auto& chunk : args["chunks"]) {
        ToolStreamEvent piece{chunk.get<std::string>()};
        co_await ctx.stream_tx->send(std::move(piece));
      }
    // A missing text counts as empty. With the text "a" the output is "failed:a" here and "echo:a"
    // below.
    if (args.value("fail", false)) co_return ToolOutput::error("failed:" + args.value("text", std::string()));
    co_return ToolOutput::ok("echo:" + args.value("text", std::string()));
  }

 private:
  std::string name_;
};

// Records every fired event; answers pre_tool_use for `block_tool` with a block.
class RecordingHooks final : public HookExecutor {
 public:
  std::string debug_text() const override { return "RecordingHooks"; }
  // The event is recorded before the answer is chosen, so blocked calls appear in events too. The
  // lock is held for the whole body, which works because nothing in it suspends.
  asio::awaitable<HookResult> fire(HookEvent event) override {
    std::lock_guard lock(mutex);
    events.push_back(event);
    if (event.event_type() == HookEventType::PreToolUse && event.tool_name() && *event.tool_name() == block_tool)
      co_return HookResult::block("not today");
    // If new_prompt is set, the hook answers with it as "prompt"; otherwise the event is passed
    // with no change.
    if (event.event_type() == HookEventType::PrePrompt && new_prompt)
      co_return HookResult::continue_with(Json{{"prompt", *new_prompt}});
    co_return HookResult::continue_with();
  }
  std::vector<HookEventType> types() {
    std::lock_guard lock(mutex);
    std::vector<HookEventType> out;
    for (const auto& e : events) out.push_back(e.event_type());
    return out;
  }
  // Public because events is too: a test that reads events directly during a run has to hold it.
  std::mutex mutex;
  std::vector<HookEvent> events;
  std::string block_tool;
  std::optional<std::string> new_prompt;
};

// Gives the same decision for every tool and arguments, so a test sets the permission outcome in
// one place.
class FixedChecker final : public PermissionChecker {
 public:
  explicit FixedChecker(PermissionDecision d) : decision(d) {}
  PermissionDecision check(const std::string&, const Json&) const override { return decision; }
  PermissionDecision decision;
};

// Answers confirmations from a script: nullopt drops the sender; a delay longer
// than the policy's time-out lets it time out.
class ScriptedConfirmations final : public ConfirmationManager {
 public:
  ScriptedConfirmations(std::optional<ConfirmationResponse> answer, uint64_t timeout_ms, TimeoutAction action,
                        bool needs_confirmation = true)
      : answer_(answer), requires_(needs_confirmation) {
    policy_.enabled = true;
    policy_.default_timeout_ms = timeout_ms;
    policy_.timeout_action = action;
  }
  // Set this to keep the request open: the sender is held, so the waiter gets neither an answer
  // nor a closed channel. It takes precedence over the scripted answer.
  bool answer_never = false;
  asio::awaitable<bool> requires_confirmation(std::string) override { co_return requires_; }
  asio::awaitable<runtime::OneshotReceiver<ConfirmationResponse>> request_confirmation(std::string, std::string,
                                                                                       Json) override {
    auto [tx, rx] = runtime::oneshot<ConfirmationResponse>();
    if (answer_never) {
      held_.push_back(std::move(tx));
    } else if (answer_) {
      // If there is no answer either, tx is destroyed when this coroutine ends, which the waiter
      // sees as a dropped sender.
      tx.send(*answer_);
    }
    co_return std::move(rx);
  }
  asio::awaitable<bool> confirm(std::string, ConfirmationResponse) override { co_return false; }
  asio::awaitable<ConfirmationPolicy> policy() override { co_return policy_; }
  asio::awaitable<std::vector<PendingConfirmationInfo>> pending_confirmations() override {
    co_return std::vector<PendingConfirmationInfo>{};
  }
  // Expires nothing and only counts the calls, so a test can tell that time-outs were checked.
  asio::awaitable<size_t> check_timeouts() override {
    ++timeouts_checked;
    co_return 0;
  }
  int timeouts_checked = 0;

 private:
  std::optional<ConfirmationResponse> answer_;
  bool requires_;
  ConfirmationPolicy policy_;
  std::vector<runtime::OneshotSender<ConfirmationResponse>> held_;
};

// A memory store that answers every search with `recalled` and keeps what is
// stored; the loop reaches it through a real AgentMemory.
class FakeMemoryStore final : public MemoryStore {
 public:
  asio::awaitable<void> store(MemoryItem item) override {
    std::lock_guard lock(mutex);
    stored.push_back(item);
    co_return;
  }
  asio::awaitable<std::optional<MemoryItem>> retrieve(std::string) override { co_return std::nullopt; }
  // The limit is ignored and all of recalled is returned; a test that depends on a limit has to
  // fill recalled accordingly. Stored items are not searched.
  asio::awaitable<std::vector<MemoryItem>> search(std::string query, uint64_t) override {
    std::lock_guard lock(mutex);
    queries.push_back(query);
    co_return recalled;
  }
  asio::awaitable<std::vector<MemoryItem>> search_by_tags(std::vector<std::string>, uint64_t) override {
    co_return std::vector<MemoryItem>{};
  }
  asio::awaitable<std::vector<MemoryItem>> get_recent(uint64_t) override { co_return std::vector<MemoryItem>{}; }
  asio::awaitable<std::vector<MemoryItem>> get_important(float, uint64_t) override {
    co_return std::vector<MemoryItem>{};
  }
  asio::awaitable<void> remove(std::string) override { co_return; }
  asio::awaitable<void> clear() override { co_return; }
  asio::awaitable<uint64_t> count() override { co_return 0; }
  asio::awaitable<uint64_t> prune(PrunePolicy) override { co_return 0; }

  std::mutex mutex;
  std::vector<std::string> queries;
  std::vector<MemoryItem> recalled;
  std::vector<MemoryItem> stored;
};

// Answers every submission from a script of outcomes (nullopt: dropped), runs the
// command itself when told to, or holds the command until its call is cancelled and
// then answers as a queue that withdrew it before it started.
class FakeQueue final : public ToolCommandQueue {
 public:
  // Used only when neither flag below is set. One entry is used up by each submission, and an
  // empty list acts like nullopt.
  std::deque<std::optional<QueueOutcome>> outcomes;
  bool run_commands = false;
  bool hold_until_cancelled = false;
  // Atomic so that a test can watch from another thread for a command to be held before it cancels
  // the run.
  std::atomic<int> held{0};
  std::vector<std::string> submitted;
  // Has room for 64 events. A test that announces 40 before one outcome stays within that, even if
  // the reader has not started; the queue relay ends when it falls behind.
  runtime::BroadcastSender<AgentEvent> events = runtime::broadcast<AgentEvent>(64).first;
  // Events sent on `events` just before each outcome, as a queue announcing a
  // command's end does.
  std::vector<AgentEvent> before_outcome;

  // The modes are tried in order: hold, run, scripted outcome, and last no answer at all. The
  // receiver is returned in each of them; a sender that was not used closes it.
  asio::awaitable<runtime::OneshotReceiver<QueueOutcome>> submit_by_tool(std::string tool,
                                                                         std::unique_ptr<SessionCommand> command,
                                                                         runtime::CancellationToken cancel) override {
    submitted.push_back(tool);
    auto [tx, rx] = runtime::oneshot<QueueOutcome>();
    // The whole list is sent again for each submission, and before the outcome, so the
    // announcements are already out when the caller learns the result.
    for (const auto& event : before_outcome) events.send(event);
    if (hold_until_cancelled) {
      ++held;
      // The unnamed last parameter keeps the command alive until the cancellation, though it is
      // never executed.
      auto answer = [](runtime::CancellationToken cancel, runtime::OneshotSender<QueueOutcome> tx,
                       std::unique_ptr<SessionCommand>) -> asio::awaitable<void> {
        co_await cancel.cancelled();
        tx.send(QueueOutcome{std::nullopt, "Command cancelled", false});
      };
      runtime::spawn(answer(std::move(cancel), std::move(tx), std::move(command)));
    } else if (run_commands) {
      QueueOutcome o;
      // Set before the command runs, so a command that throws is still reported as started, with
      // its error text.
      o.started = true;
      try {
        // The command runs inside the submission, so the caller gets a receiver whose outcome has
        // already been sent.
        o.value = co_await command->execute();
      } catch (const std::exception& e) {
        o.error = e.what();
      }
      tx.send(std::move(o));
    } else if (!outcomes.empty()) {
      auto next = outcomes.front();
      outcomes.pop_front();
      if (next) tx.send(*next);
    }
    co_return std::move(rx);
  }
  runtime::BroadcastReceiver<AgentEvent> subscribe_events() override { return events.subscribe(); }
};

// A workspace directory removed at the end of the test.
struct TempWorkspace {
  std::filesystem::path path;
  TempWorkspace() {
    // The process id separates test programs running at once, and the counter separates fixtures
    // within one program: the names end in -0, -1 and so on.
    path = std::filesystem::temp_directory_path() /
           ("uruz-loop-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(path);
  }
  // Each object deletes its directory, so pass a workspace by reference; a copy would delete it as
  // well.
  ~TempWorkspace() { std::filesystem::remove_all(path); }
  static int& counter() {
    static int n = 0;
    return n;
  }
};

// A loop over a scripted client and an executor with the echo tools.
struct LoopFixture {
  // Must stay the first member: members are initialised in the order of declaration, and the
  // executor is built from ws.path. It is also destroyed last, after the executor.
  TempWorkspace ws;
  std::shared_ptr<ScriptedClient> llm;
  std::shared_ptr<ToolExecutor> executor;
  AgentConfig config;
  // Stays null unless a test sets it, as must be done before run().
  std::shared_ptr<ToolCommandQueue> queue;

  explicit LoopFixture(std::vector<Step> steps)
      : llm(std::make_shared<ScriptedClient>(std::move(steps))),
        executor(std::make_shared<ToolExecutor>(ws.path.string())) {
    executor->register_dynamic_tool(std::make_shared<EchoTool>());
    executor->register_dynamic_tool(std::make_shared<EchoTool>("write_file"));
    config.permission_checker = std::make_shared<FixedChecker>(PermissionDecision::Allow);
    // Taken after both tools are registered. A tool that a test registers later is not in this
    // list until the test assigns it again.
    config.tools = executor->registry()->definitions();
  }

  // Builds a new loop from the present members on each call, so changes to config or queue count
  // for runs started afterwards.
  AgentLoop loop() const { return AgentLoop(config, ToolContext(ws.path), llm, executor, queue); }

  // Runs a prompt with an event channel; returns the result (or error text) and the events.
  struct Outcome {
    // Empty when the run threw; then error holds the text, and error_messages is filled only for a
    // RunError.
    std::optional<AgentResult> result;
    std::string error;
    std::vector<Message> error_messages;
    std::vector<AgentEvent> events;
    std::vector<std::string> types() const {
      std::vector<std::string> out;
      for (const auto& e : events) out.emplace_back(e.type());
      return out;
    }
    size_t count(std::string_view type) const {
      size_t n = 0;
      for (const auto& e : events) n += e.type() == type ? 1 : 0;
      return n;
    }
  };

  // Runs the prompt on the calling thread while a second thread collects the events, and returns
  // when both are done. Failures come back in the outcome, not as exceptions, so a test checks
  // result first.
  Outcome run(std::string prompt, bool with_events = true, std::vector<Message> history = {},
              std::optional<runtime::CancellationToken> cancel = std::nullopt) {
    Outcome out;
    auto loop_copy = loop();
    auto [tx, rx] = runtime::channel<AgentEvent>(256);
    std::optional<EventSender> sender;
    // The sender has to leave this function's hands in either case. If tx stayed alive here, the
    // channel would never close and the join below would wait for ever.
    if (with_events) sender = std::move(tx);
    else tx.reset();
    auto collector = std::make_shared<std::vector<AgentEvent>>();
    // A thread of its own, because block_on keeps this one busy: with nobody reading, a run with
    // more events than the channel's 256 places could not go on.
    std::thread drain([&rx, collector] {
      runtime::block_on(
          [](runtime::Receiver<AgentEvent>& r, std::shared_ptr<std::vector<AgentEvent>> c) -> asio::awaitable<void> {
            while (auto e = co_await r.recv()) c->push_back(std::move(*e));
          }(rx, collector));
    });
    try {
      out.result = runtime::block_on(loop_copy.execute_with_session(std::move(history), std::move(prompt),
                                                                    std::string("s1"), std::move(sender), cancel));
    } catch (const RunError& e) {
      out.error = e.what();
      out.error_messages = e.messages();
    } catch (const std::exception& e) {
      // Catching here also makes sure that the join is reached, since destroying a thread that is
      // still joinable ends the program.
      out.error = e.what();
    }
    // Returns once the last sender is gone and the channel is empty. Only after that may the
    // collected events be read without a lock.
    drain.join();
    out.events = std::move(*collector);
    return out;
  }
};

}  // namespace uruz::testing
