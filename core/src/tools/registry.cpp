/*
 * Keeps the tools by name and runs calls on them. Registration writes the table through put, which
 * numbers new names; definitions sorts by those numbers, because the map itself runs in name
 * order. Lookups copy shared pointers out under the lock, so a tool can be replaced or removed
 * while a call still runs it.
 */
#include "tools/registry.hpp"

#include <algorithm>

#include "llm/message.hpp"
#include "log.hpp"
#include "telemetry/span.hpp"

namespace uruz {

ToolRegistry::ToolRegistry(std::filesystem::path workspace) : context_(ToolContext(std::move(workspace))) {}

// The caller holds the write lock on `tools`. After "a" (0) and "b" (1), replacing "a" keeps 0 and
// a new "c" gets 2; a name removed and added again gets a fresh number.
void ToolRegistry::put(std::map<std::string, Entry>& tools, ToolPtr tool, const std::string& name) {
  auto [it, inserted] = tools.try_emplace(name);
  if (inserted) it->second.order = next_order_++;
  it->second.tool = std::move(tool);
}

void ToolRegistry::register_builtin(ToolPtr tool) {
  std::string name = tool->name();
  log::debug("Registering builtin tool: {}", name);
  // Tools lock first, then the built-in set; nothing takes them in the other order.
  auto tools = write_or_recover(tools_);
  auto builtins = write_or_recover(builtins_);
  put(*tools, std::move(tool), name);
  builtins->insert(name);
}

void ToolRegistry::register_tool(ToolPtr tool) {
  std::string name = tool->name();
  bool builtin;
  {
    // This lock is released before tools_ is taken: holding both would reverse the order of
    // register_builtin and could deadlock.
    auto builtins = read_or_recover(builtins_);
    builtin = builtins->count(name) != 0;
  }
  if (builtin) {
    log::warn("Rejected registration of tool '{}': cannot shadow builtin", name);
    return;
  }
  log::debug("Registering tool: {}", name);
  put(*write_or_recover(tools_), std::move(tool), name);
}

void ToolRegistry::unregister_by_prefix(const std::string& prefix) {
  {
    auto tools = write_or_recover(tools_);
    // An empty prefix matches every tool. A built-in removed here still has its name reserved, so
    // register_tool goes on refusing it.
    std::erase_if(*tools, [&](const auto& item) { return item.first.starts_with(prefix); });
  }
  log::debug("Unregistered tools with prefix: {}", prefix);
}

ToolPtr ToolRegistry::get(const std::string& name) const {
  auto tools = read_or_recover(tools_);
  auto it = tools->find(name);
  return it == tools->end() ? nullptr : it->second.tool;
}

std::vector<ToolDefinition> ToolRegistry::definitions() const {
  std::vector<Entry> held;
  {
    auto tools = read_or_recover(tools_);
    for (const auto& [_, entry] : *tools) held.push_back(entry);
  }
  std::sort(held.begin(), held.end(), [](const Entry& a, const Entry& b) { return a.order < b.order; });
  // The tools are asked for their texts outside the lock.
  std::vector<ToolDefinition> out;
  out.reserve(held.size());
  for (const auto& entry : held)
    out.push_back(ToolDefinition{entry.tool->name(), entry.tool->description(), entry.tool->parameters()});
  return out;
}

ToolContext ToolRegistry::context() const { return context_; }

// The arguments are taken by value because the coroutine may outlast the caller's own while it is
// suspended.
asio::awaitable<ToolResult> ToolRegistry::execute_with_context(std::string name, Json args, ToolContext ctx) const {
  auto started = std::chrono::steady_clock::now();
  // The caller's span, taken before the call can move to another thread.
  auto span = telemetry::current_span();
  ToolResult result;
  if (ToolPtr tool = get(name)) {
    // The local `tool` keeps the object alive across the wait. If it throws, no result is recorded
    // for the span.
    ToolOutput output = co_await tool->execute(std::move(args), std::move(ctx));
    result.name = std::move(name);
    result.output = std::move(output.content);
    result.images = std::move(output.images);
    result.metadata = std::move(output.metadata);
    result.exit_code = output.success ? 0 : 1;
  } else {
    result = ToolResult::error(name, "Unknown tool: " + name);
  }
  // The call may resume on another thread, so the caller's span is made current again before
  // recording.
  telemetry::SpanScope scope(span);
  telemetry::record_tool_result(result.exit_code, std::chrono::steady_clock::now() - started);
  co_return result;
}

}  // namespace uruz
