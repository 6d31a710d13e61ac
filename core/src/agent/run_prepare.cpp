// What a run does once before its first turn (the pre_prompt hook, taint
// tracking, memory recall, context providers, the effective system prompt) and
// around its turns (auto-compaction, the providers' turn-complete notice).
#include "agent/compaction.hpp"
#include "agent/loop.hpp"
#include "agent/run_state.hpp"
#include "agent_memory/agent_memory.hpp"
#include "hooks/engine.hpp"
#include "hooks/events.hpp"
#include "log.hpp"
#include "runtime/task_set.hpp"
#include "security/provider.hpp"
#include "tools/executor.hpp"
#include "utf8_text.hpp"

namespace uruz {

namespace {

// The most of one recalled memory item's text that goes into the system prompt, as
// much as of AGENTS.md.
constexpr size_t kRecalledItemCap = size_t{256} * 1024;

// The item's text as the prompt carries it: cut at a character boundary past the cap.
std::string_view recalled_text(const MemoryItem& item) {
  // The view points into the item, which must outlive it. Backing up to a character boundary can
  // make the cut slightly shorter than the cap, but never splits a UTF-8 character.
  std::string_view text = item.content;
  if (text.size() <= kRecalledItemCap) return text;
  log::warn("Memory item {} is larger than {} bytes — the first {} bytes are recalled", item.id, kRecalledItemCap,
            kRecalledItemCap);
  return text.substr(0, utf8::floor_char_boundary(text, kRecalledItemCap));
}

}  // namespace

// Joins, in this order and with blank lines between, the base prompt, the MCP tools, the project
// hint and the providers' context. The base must stay in the text unchanged, because
// prepare_prompt searches for it to put the recalled memories in.
std::string AgentLoop::build_augmented_system_prompt(const std::vector<ContextResult>& results) const {
  std::string base = system_prompt();
  std::vector<std::string> mcp_lines;
  if (executor_) {
    for (const auto& [name, description] : executor_->registry()->descriptions("mcp__"))
      mcp_lines.push_back(fmt::format("- `{}` \xE2\x80\x94 {}", name, description));
  }
  std::string head = base;
  if (!mcp_lines.empty()) {
    std::string section =
        "## MCP Tools\n\nThe following MCP (Model Context Protocol) tools are available. Use them when the task "
        "requires external capabilities beyond the built-in tools:\n";
    for (const auto& line : mcp_lines) section += "\n" + line;
    // With an empty head the section stands alone, without leading blank lines.
    head = head.empty() ? section : head + "\n\n" + section;
  }
  std::string out = head;
  // Guidelines set by the caller take the place of the project hint.
  if (!config_.prompt_slots.guidelines) {
    std::string hint = project_hint(tool_context_.workspace.string());
    if (!hint.empty()) out += "\n\n" + hint;
  }
  if (!results.empty()) {
    std::string context;
    for (size_t i = 0; i < results.size(); ++i) {
      if (i) context += "\n\n";
      context += results[i].to_xml();
    }
    out += "\n\n" + context;
  }
  return out;
}

// A hook server that never answers holds the run only until it is cancelled.
asio::awaitable<HookResult> AgentLoop::fire_until_cancelled(Run& run, HookEvent event) {
  // Needs a configured hook executor; the caller checks for it.
  auto fired = config_.hook_executor->fire(std::move(event));
  std::optional<HookResult> result = co_await runtime::until_cancelled(std::move(fired), run.cancel);
  // An empty result means the cancellation came first. The call to fail does not return, so the
  // result below is always set.
  if (!result) run.fail("Operation cancelled by user");
  co_return std::move(*result);
}

// The order matters: the hook may replace the prompt, and the security provider, memory recall and
// context providers must all work with the prompt the run really uses.
asio::awaitable<void> AgentLoop::prepare_prompt(Run& run) {
  run.base_system_prompt = system_prompt();
  if (config_.hook_executor) {
    PrePromptEvent payload;
    payload.session_id = run.session_text();
    payload.prompt = run.prompt;
    payload.system_prompt = run.base_system_prompt;
    payload.message_count = run.messages.size();
    HookEvent event{std::move(payload)};
    HookResult hook = co_await fire_until_cancelled(run, std::move(event));
    // The prompt is replaced only when the hook continues and hands back an object with a string
    // under "prompt". Any other answer leaves it as it was.
    if (hook.kind == HookResult::Kind::Continue && hook.modified && hook.modified->is_object()) {
      auto it = hook.modified->find("prompt");
      if (it != hook.modified->end() && it->is_string()) run.prompt = it->get<std::string>();
    }
  }
  if (config_.security_provider) config_.security_provider->taint_input(run.prompt);

  std::optional<std::string> memory_prompt;
  if (config_.memory) {
    std::vector<MemoryItem> items;
    try {
      items = co_await config_.memory->recall_similar(run.prompt, 5);
    } catch (const std::exception& error) {
      // Memory is an aid, not a requirement: a failed recall costs the run its memories but does
      // not stop it.
      log::warn("Memory recall failed — the prompt goes without recalled memories: {}", error.what());
      items.clear();
    }
    if (!items.empty()) {
      for (const auto& item : items) {
        // The event carries the item's whole text; the size cap applies only to what goes into the
        // system prompt.
        AgentEvent recalled{MemoryRecalledEvent{item.id, item.content, item.relevance_score()}};
        co_await send(run, std::move(recalled));
      }
      AgentEvent searched{MemoriesSearchedEvent{run.prompt, {}, items.size()}};
      co_await send(run, std::move(searched));
      std::string lines;
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) lines += "\n";
        lines += "- ";
        lines += recalled_text(items[i]);
      }
      // Starts with the base prompt so that it can stand in for it at the end of this method.
      memory_prompt = fmt::format("{}\n\n## Relevant past experience\n{}", run.base_system_prompt, lines);
    }
  }

  std::string augmented = run.base_system_prompt;
  if (!config_.context_providers.empty()) {
    // Entries of names and ids at the same index belong to the same provider, which is how a
    // finished task is traced back to its name.
    std::vector<std::string> names;
    for (const auto& p : config_.context_providers) names.push_back(p->name());
    AgentEvent resolving{ContextResolvingEvent{names}};
    co_await send(run, std::move(resolving));
    log::info("Context resolution started qox.context.providers={}", config_.context_providers.size());
    ContextQuery query = ContextQuery::create(run.prompt);
    query.with_session_id(run.session_text());
    runtime::TaskSet<ContextResult> tasks;
    std::vector<uint64_t> ids;
    for (const auto& provider : config_.context_providers) {
      auto job = provider->query(query);
      ids.push_back(tasks.spawn(std::move(job)));
    }
    // One slot per provider keeps the results in configured order, whichever finishes first. If
    // the second of three is quickest, its id is found at index 1 and fills slot 1. A slot stays
    // empty when its provider failed.
    std::vector<std::optional<ContextResult>> by_provider(ids.size());
    while (auto done = co_await tasks.join_next()) {
      size_t index = 0;
      while (index < ids.size() && ids[index] != done->id) ++index;
      if (done->value) {
        by_provider[index] = std::move(*done->value);
      } else {
        std::string error = "unknown error";
        try {
          std::rethrow_exception(done->error);
        } catch (const std::exception& e) {
          error = e.what();
        } catch (...) {
        }
        log::warn("Context provider '{}' failed: {}", names[index], error);
      }
    }
    std::vector<ContextResult> results;
    uint64_t items = 0, tokens = 0;
    for (auto& r : by_provider) {
      if (!r) continue;
      items += r->items.size();
      tokens += r->total_tokens;
      results.push_back(std::move(*r));
    }
    log::info("Context resolution completed context_items={} context_tokens={}", items, tokens);
    AgentEvent resolved{ContextResolvedEvent{items, tokens}};
    co_await send(run, std::move(resolved));
    // Called even when every provider failed, as the MCP tools and the project hint are added here
    // too.
    augmented = build_augmented_system_prompt(results);
  }

  run.system_prompt = augmented;
  // Swaps the base prompt inside the augmented text for the version with memories. With base "B",
  // augmented "B, C" and memory prompt "B, M", the result is "B, M, C". Without providers the
  // augmented text is just the base, so the memory prompt replaces it whole.
  if (memory_prompt && *memory_prompt != augmented) {
    auto at = augmented.find(run.base_system_prompt);
    if (at != std::string::npos) {
      run.system_prompt = augmented;
      run.system_prompt.replace(at, run.base_system_prompt.size(), *memory_prompt);
    }
  }
}

// Shrinks the conversation once the last response's prompt tokens reach the configured share of
// the context size. A context size of zero switches this off, which also keeps it out of the
// division.
asio::awaitable<void> AgentLoop::maybe_compact(Run& run, const LlmResponse& response) {
  if (!config_.auto_compact || config_.max_context_tokens == 0) co_return;
  const float ratio = static_cast<float>(response.usage.prompt_tokens) / static_cast<float>(config_.max_context_tokens);
  // The threshold itself counts as reached: 80000 of 100000 tokens gives 0.8 and triggers at a
  // threshold of 0.8.
  if (!(config_.auto_compact_threshold <= ratio)) co_return;
  const size_t before = run.messages.size();
  log::info("Auto-compact triggered used_tokens={} max_tokens={} percent={} threshold={}", response.usage.prompt_tokens,
            config_.max_context_tokens, ratio, config_.auto_compact_threshold);
  // Pruning comes first, so that the compaction has less to work through.
  if (auto pruned = prune_tool_outputs(run.messages)) {
    run.messages = std::move(*pruned);
    log::info("Tool output pruning applied");
  }
  try {
    // The conversation is replaced only on success. If compaction throws, the run goes on with the
    // messages as they stand, pruned or not, and the event below is still sent.
    if (auto compacted = co_await compact_messages(run.session_text(), run.messages, llm_))
      run.messages = std::move(*compacted);
  } catch (const std::exception&) {
  }
  AgentEvent compacted{ContextCompactedEvent{run.session_text(), before, run.messages.size(), ratio}};
  co_await send(run, std::move(compacted));
}

// Tells all context providers at once and returns when each has finished. A provider's failure is
// logged under its name and goes no further.
asio::awaitable<void> AgentLoop::notify_turn_complete(Run& run, const std::string& text) {
  runtime::TaskSet<> tasks;
  std::vector<std::pair<uint64_t, std::string>> names;
  for (const auto& provider : config_.context_providers) {
    auto job = provider->on_turn_complete(run.session_text(), run.prompt, text);
    uint64_t id = tasks.spawn(std::move(job));
    names.emplace_back(id, provider->name());
  }
  while (auto done = co_await tasks.join_next()) {
    if (done->ok()) continue;
    std::string error = "unknown error";
    try {
      std::rethrow_exception(done->error);
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
    }
    for (const auto& [id, name] : names)
      if (id == done->id) log::warn("Context provider '{}' on_turn_complete failed: {}", name, error);
  }
}

}  // namespace uruz
