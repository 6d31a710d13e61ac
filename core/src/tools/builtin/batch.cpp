/*
 * Fans a list of tool calls out to detached tasks and gathers their outcomes into one text. The
 * execute method checks the list, starts a task for each entry with a oneshot channel, then awaits
 * the receivers by index. Each task goes through deliver, which races run_inner against a shared
 * cancellation token. Failures of an inner call travel as values, so one failing entry does not
 * keep the others from being reported.
 */
#include "tools/builtin/batch.hpp"

#include <variant>

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "runtime/cancellation.hpp"
#include "runtime/oneshot.hpp"
#include "tools/executor.hpp"
#include "tools/registry.hpp"

namespace uruz {

namespace {

// An inner call's end: its result, or the text of the error it failed with.
using InnerOutcome = std::variant<ToolResult, std::string>;

// The checks run in a fixed order, and the first to throw ends the call before the tool runs. An
// Error becomes text for this entry's section. An exception of another type is not caught here, so
// no outcome is sent and the batch call itself fails.
asio::awaitable<InnerOutcome> run_inner(std::weak_ptr<ToolRegistry> weak, std::shared_ptr<const ExecutorChecks> checks,
                                        std::string name, Json args, ToolContext ctx) {
  try {
    // An entry without a usable tool name arrives here with an empty one, so it fails alone in its
    // own section.
    if (name.empty()) throw Error("tool name is required");
    if (ctx.inner_call_authorizer) co_await (*ctx.inner_call_authorizer)(name, args);
    checks->check_guard(name, args);
    // The job captures copies because args and ctx are still needed after it, when they are moved
    // into the tool call.
    auto boundary = [name, args, ctx] { ToolExecutor::check_workspace_boundary(name, args, ctx); };
    co_await runtime::spawn_blocking(std::move(boundary));
    // The lock is taken before the snapshot, so a registry that is gone causes no snapshot, and
    // the strong reference keeps the registry alive until the tool has finished.
    auto registry = weak.lock();
    if (!registry) throw Error("tool registry is gone");
    co_await checks->capture_snapshot(name, args);
    ToolResult result = co_await registry->execute_with_context(name, std::move(args), std::move(ctx));
    co_return InnerOutcome(std::move(result));
  } catch (const Error& e) {
    co_return InnerOutcome(e.message());
  }
}

// Runs one inner call on a strand of its own and hands its outcome over, unless
// `stop` is cancelled first; a call that has ended is never told to stop.
asio::awaitable<void> deliver(runtime::CancellationToken stop, runtime::OneshotSender<InnerOutcome> tx,
                              std::weak_ptr<ToolRegistry> registry, std::shared_ptr<const ExecutorChecks> checks,
                              std::string name, Json args, ToolContext ctx) {
  auto call = run_inner(std::move(registry), std::move(checks), std::move(name), std::move(args), std::move(ctx));
  std::optional<InnerOutcome> outcome = co_await runtime::until_cancelled(std::move(call), std::move(stop));
  // After a cancellation there is no outcome and tx is dropped unused.
  if (outcome) tx.send(std::move(*outcome));
}

// Stops the inner calls still running when the batch call ends or is dropped.
struct CancelOnExit {
  runtime::CancellationToken token;
  // The destructor covers normal return, an exception and a destroyed coroutine frame alike. After
  // a normal return it finds no call still running, since every outcome has been received.
  ~CancelOnExit() { token.cancel(); }
};

}  // namespace

BatchTool::BatchTool(std::weak_ptr<ToolRegistry> registry, std::shared_ptr<const ExecutorChecks> checks)
    : registry_(std::move(registry)), checks_(std::move(checks)) {}

std::string BatchTool::name() const { return "batch"; }

std::string BatchTool::description() const {
  return "Execute multiple independent tool calls in parallel. Use this when you need to run several tools that don't "
         "depend on each other's results \u2014 it's faster than calling them one at a time. Each invocation specifies "
         "a tool name and its arguments.";
}

Json BatchTool::parameters() const {
  Json item{
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"tool", "args"}},
      {"properties",
       {{"tool", {{"type", "string"}, {"description", "Required. Name of the tool to call."}}},
        {"args", {{"type", "object"}, {"description", "Required. Arguments to pass to the tool as a JSON object."}}}}}};
  return Json{
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"invocations"}},
      {"properties",
       {{"invocations",
         {{"type", "array"},
          {"description", "List of tool calls to execute in parallel"},
          {"minItems", 1},
          {"items", std::move(item)}}}}},
      {"examples", Json::array({Json{
                       {"invocations", Json::array({Json{{"tool", "read"}, {"args", {{"file_path", "README.md"}}}},
                                                    Json{{"tool", "glob"}, {"args", {{"pattern", "**/*.rs"}}}}})}}})}};
}

asio::awaitable<ToolOutput> BatchTool::execute(Json args, ToolContext ctx) {
  if (!args.is_object() || !args.contains("invocations") || !args["invocations"].is_array())
    co_return ToolOutput::error("invocations parameter is required");
  const Json& invocations = args["invocations"];
  if (invocations.empty()) co_return ToolOutput::error("invocations array must not be empty");
  // The whole list is scanned before anything starts, so a single nested batch refuses the call
  // without any side effect from the other entries.
  for (const auto& inv : invocations)
    if (inv.is_object() && inv.contains("tool") && inv["tool"] == "batch")
      co_return ToolOutput::error("nested batch calls are not allowed");

  auto executor = co_await asio::this_coro::executor;
  std::vector<std::string> names;
  std::vector<runtime::OneshotReceiver<InnerOutcome>> results;
  // Declared before the loop, so that an exception while later entries are being started still
  // cancels the earlier ones.
  CancelOnExit cancel_on_exit;
  for (const auto& inv : invocations) {
    std::string name =
        inv.is_object() && inv.contains("tool") && inv["tool"].is_string() ? inv["tool"].get<std::string>() : "";
    // Missing args become an empty object; args of any type are passed on as they are.
    Json inner_args = inv.is_object() && inv.contains("args") ? inv["args"] : Json::object();
    names.push_back(name);
    auto [tx, rx] = runtime::oneshot<InnerOutcome>();
    asio::co_spawn(asio::make_strand(executor),
                   deliver(cancel_on_exit.token, std::move(tx), registry_, checks_, name, std::move(inner_args), ctx),
                   asio::detached);
    // Names and receivers are pushed once per entry, so index i means the same call in both.
    results.push_back(std::move(rx));
  }

  std::string out;
  bool success = true;
  for (size_t i = 0; i < results.size(); ++i) {
    // Waiting in list order does not hold up the calls: if the second ends first, its outcome
    // stays in its channel until its turn.
    std::optional<InnerOutcome> received = co_await results[i].recv();
    if (!received) throw Error("task panicked: the task ended without a result");
    InnerOutcome& outcome = *received;
    out += fmt::format("--- [{}: {}] ---\n", i + 1, names[i]);
    if (auto* error = std::get_if<std::string>(&outcome)) {
      out += fmt::format("ERROR: {}\n", *error);
      success = false;
    } else {
      auto& result = std::get<ToolResult>(outcome);
      // A tool that ran but returned a non-zero exit code is reported like a thrown Error. An
      // output "b" becomes "ERROR: b" followed by a blank line.
      if (result.exit_code != 0) {
        out += fmt::format("ERROR: {}\n", result.output);
        success = false;
      } else {
        out += result.output;
      }
    }
    out += "\n";
  }
  // One failed entry makes the whole output an error, yet the text still holds the sections of
  // those that succeeded.
  co_return success ? ToolOutput::ok(std::move(out)) : ToolOutput::error(std::move(out));
}

// Takes the owning shared_ptr, not a plain reference, because the tool keeps a weak_ptr made from
// it.
void register_batch(const std::shared_ptr<ToolRegistry>& registry, std::shared_ptr<const ExecutorChecks> checks) {
  registry->register_builtin(std::make_shared<BatchTool>(registry, std::move(checks)));
}

}  // namespace uruz
