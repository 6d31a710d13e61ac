/*
 * Shrinks a conversation's history in two independent ways. One replaces old, large tool outputs
 * with a short placeholder and needs no model; the other has the model summarise the middle of the
 * conversation and puts that summary between the untouched first and last messages. Both return a
 * new list, or nullopt when there is nothing worth doing, and leave the caller's messages as they
 * were. Tool calls and their results stay paired in both: pruning swaps just the content of a
 * result, and summarising moves its cuts to places that part no pair. A separate helper turns a
 * JSON value into one short line of text.
 */
#include "agent/compaction.hpp"

#include <string_view>
#include <unordered_map>

#include "llm/client.hpp"
#include "log.hpp"
#include "text/render.hpp"

namespace uruz {

namespace {

// These three limits are in units of four bytes of result text, the rough token estimate made in
// prune_tool_outputs; 40000 stands for about 160,000 bytes.
constexpr size_t kPruneMinimumTotal = 40000;
constexpr size_t kPruneProtect = 40000;
constexpr size_t kPruneMinimumSaving = 20000;
constexpr std::string_view kPrunedText = "[output pruned \xE2\x80\x94 re-read file or re-run command if needed]";
constexpr std::string_view kSummaryPrefix = "[Context Summary: The following is a summary of earlier conversation]\n";

// A plain string is returned as it is; of a list of parts, the text parts are joined by newlines
// and the others skipped, so a result without text gives an empty string. The flag, rather than a
// test for empty output, keeps the newline after an empty first part.
std::string result_text(const ContentBlock::ToolResult& result) {
  if (const auto* text = std::get_if<std::string>(&result.content.value)) return *text;
  std::string out;
  bool first = true;
  if (const auto* parts = std::get_if<std::vector<ToolResultContent>>(&result.content.value)) {
    for (const auto& part : *parts) {
      if (const auto* t = std::get_if<ToolResultContent::Text>(&part.value)) {
        if (!first) out += "\n";
        out += t->text;
        first = false;
      }
    }
  }
  return out;
}

// For each cut 0..n (cut i falls between messages[i - 1] and messages[i]) whether
// it keeps every tool call with its results: no call before the cut has a result
// at or after it. A call answered by several messages (one result each, as after
// an answer with several calls) is open until its last result.
std::vector<bool> pair_keeping_cuts(const std::vector<Message>& messages) {
  const size_t n = messages.size();
  // The keys are views of the ids inside messages, which must outlive the map. If an id occurs
  // twice, emplace keeps the first call.
  std::unordered_map<std::string_view, size_t> call_at;
  for (size_t i = 0; i < n; ++i)
    for (const auto& block : messages[i].content)
      if (const auto* use = block.as<ContentBlock::ToolUse>()) call_at.emplace(use->id, i);
  // open[c] counts the call-to-result spans that cut c falls inside.
  std::vector<int64_t> open(n + 2, 0);
  // Marks where each span starts and ends instead of touching every cut in it. A call in message 2
  // with its result in message 4 adds 1 at cut 3 and takes it back at cut 5, so cuts 3 and 4 are
  // inside.
  for (size_t j = 0; j < n; ++j) {
    for (const auto& block : messages[j].content) {
      const auto* result = block.as<ContentBlock::ToolResult>();
      if (!result) continue;
      auto call = call_at.find(result->tool_use_id);
      // A result with no known call, or whose call is not in an earlier message, forms no span and
      // restricts no cut.
      if (call == call_at.end() || call->second >= j) continue;
      ++open[call->second + 1];
      --open[j + 1];
    }
  }
  // The running sum gives the number of spans around each cut. Cuts 0 and n come out safe for any
  // input, since spans start at cut 1 or later and are closed by cut n.
  std::vector<bool> safe(n + 1);
  int64_t inside = 0;
  for (size_t c = 0; c <= n; ++c) {
    inside += open[c];
    safe[c] = inside == 0;
  }
  return safe;
}

}  // namespace

// The {conversation} mark at the end is filled in by compact_messages through render; the name
// there must match.
const std::string& compaction_template() {
  // Never freed: runtime threads may still read it while the process exits.
  static const std::string& text = *new std::string(
      "Summarise the conversation below into a compact context block. The summary will\n"
      "replace the older messages so the agent can continue working with full awareness\n"
      "of what has already happened.\n"
      "\n"
      "Requirements:\n"
      "- Keep the summary under 600 words.\n"
      "- Preserve the **original user goal** verbatim in a \"Goal\" section.\n"
      "- List every file that was **read, written, or modified** with a one-line note on\n"
      "  what changed.\n"
      "- List every **shell command** that was run and its outcome (success / error / output\n"
      "  snippet if important).\n"
      "- Note any **errors or failures** encountered and how they were resolved (or that\n"
      "  they are still open).\n"
      "- Note the **current state**: what has been completed and what still needs to be done.\n"
      "- Do NOT include raw file contents or full command output \xE2\x80\x94 only summaries.\n"
      "\n"
      "Output format:\n"
      "\n"
      "## Goal\n"
      "<original user request>\n"
      "\n"
      "## Files Touched\n"
      "- `path/to/file` \xE2\x80\x94 <what was done>\n"
      "\n"
      "## Commands Run\n"
      "- `command` \xE2\x86\x92 <outcome>\n"
      "\n"
      "## Errors / Issues\n"
      "- <error> \xE2\x86\x92 <resolution or status>\n"
      "\n"
      "## Current State\n"
      "<what is done> / <what remains>\n"
      "\n"
      "---\n"
      "\n"
      "Conversation:\n"
      "{conversation}\n");
  return text;
}

// Sizes up all tool results, protects the newest ones and replaces the rest in a copy. Returns
// nullopt if the total is not above the minimum or the saving would be too small.
std::optional<std::vector<Message>> prune_tool_outputs(const std::vector<Message>& messages) {
  struct Record {
    size_t message, block, size;
  };
  std::vector<Record> records;
  size_t total = 0;
  for (size_t m = 0; m < messages.size(); ++m) {
    for (size_t b = 0; b < messages[m].content.size(); ++b) {
      const auto* result = messages[m].content[b].as<ContentBlock::ToolResult>();
      if (!result) continue;
      std::string text = result_text(*result);
      // Up to three bytes would count as 0 after the division by four, so such results are not
      // recorded.
      if (text.size() <= 3) continue;
      records.push_back({m, b, text.size() / 4});
      total += text.size() / 4;
    }
  }
  if (total <= kPruneMinimumTotal) return std::nullopt;
  size_t protected_sum = 0, prunable_sum = 0;
  std::vector<const Record*> prunable;
  // Walks from newest to oldest. The test comes before the addition, so the result that crosses
  // the limit is still protected whole: with sizes 30000, 30000 and 25000, newest first, the first
  // two are kept and the 25000 is pruned, enough to pass the minimum saving.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (protected_sum < kPruneProtect) {
      protected_sum += it->size;
    } else {
      prunable_sum += it->size;
      prunable.push_back(&*it);
    }
  }
  if (prunable_sum < kPruneMinimumSaving) return std::nullopt;
  std::vector<Message> copy = messages;
  // Records hold positions, not pointers to blocks, so they fit the copy too. The tool_use_id is
  // left alone, and the result still answers its call.
  for (const Record* r : prunable) {
    auto& block = std::get<ContentBlock::ToolResult>(copy[r->message].content[r->block].value);
    block.content.value = std::string(kPrunedText);
  }
  log::info("Tool output pruning complete pruned_outputs={} tokens_saved={}", prunable.size(), prunable_sum);
  return copy;
}

// The arguments are taken by value so that they live in the coroutine frame across the wait for
// the model. A failed request throws and yields no partly compacted list.
asio::awaitable<std::optional<std::vector<Message>>> compact_messages(std::string session_id,
                                                                      std::vector<Message> messages,
                                                                      std::shared_ptr<LlmClient> llm) {
  const size_t n = messages.size();
  if (n <= kCompactionThreshold) {
    log::debug("Session {} has {} messages, no compaction needed (threshold: {})", session_id, n, kCompactionThreshold);
    co_return std::nullopt;
  }
  log::info("Compacting session {} with {} messages", session_id, n);
  // The kept head and tail move to boundaries where no tool call is parted from
  // its result: the head grows over a pair it would cut, the tail too.
  const std::vector<bool> safe = pair_keeping_cuts(messages);
  // If a call is in message 2 and its result in message 4, a head of 3 grows to 5. The walk ends
  // at n at the latest, as that cut is safe.
  size_t head = kCompactionKeepHead;
  while (head < n && !safe[head]) ++head;
  // The subtraction is unsigned and relies on kCompactionThreshold being no smaller than
  // kCompactionKeepTail.
  size_t tail_start = n - kCompactionKeepTail;
  while (tail_start > head && !safe[tail_start]) --tail_start;
  // Head and tail meet, so no middle is left to summarise and the model is not asked.
  if (tail_start <= head) co_return std::nullopt;
  log::debug("Compaction split: {} initial, {} to summarize, {} recent", head, tail_start - head, n - tail_start);

  std::string conversation;
  for (size_t i = head; i < tail_start; ++i) {
    if (i > head) conversation += "\n\n";
    conversation += messages[i].role + ": " + messages[i].text();
  }
  std::vector<Message> request{Message::user(render(compaction_template(), {{"conversation", conversation}}))};
  LlmResponse answer;
  try {
    ToolList no_tools;
    answer = co_await llm->complete(std::move(request), std::nullopt, std::move(no_tools));
  } catch (const std::exception& e) {
    throw Error::from(e).context("Failed to generate conversation summary");
  }
  std::string summary = answer.text();
  log::debug("Generated summary: {} chars", summary.size());

  std::vector<Message> out(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(head));
  // The summary stands in for the whole middle as one user message. With 40 messages, a head of 5
  // and a tail starting at 20, the result has 5 + 1 + 20 = 26.
  out.push_back(Message::user(std::string(kSummaryPrefix) + summary));
  out.insert(out.end(), messages.begin() + static_cast<std::ptrdiff_t>(tail_start), messages.end());
  log::info("Compaction complete: {} messages -> {} messages", n, out.size());
  co_return out;
}

// Null becomes empty text and a string loses its JSON quotes; other values are written out by
// to_text. The result is at most 183 bytes: 180 of text and the three dots.
std::string compact_json_value(const Json& value) {
  std::string text;
  if (value.is_null()) {
    text = "";
  } else if (value.is_string()) {
    text = value.get<std::string>();
  } else {
    text = to_text(value);
  }
  // Collapse white space runs (ASCII and the common Unicode spaces) to one blank.
  std::string collapsed;
  size_t i = 0;
  bool pending_space = false;
  // Returns the byte length of the white space character starting at this position, or 0 if there
  // is none. Bounds are checked before each look ahead, so a sequence cut off at the end of the
  // text counts as ordinary bytes.
  auto space_len = [&](size_t at) -> size_t {
    unsigned char c = static_cast<unsigned char>(text[at]);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return 1;
    if (c == 0xC2 && at + 1 < text.size() &&
        (static_cast<unsigned char>(text[at + 1]) == 0x85 || static_cast<unsigned char>(text[at + 1]) == 0xA0))
      return 2;
    if (c == 0xE2 && at + 2 < text.size()) {
      unsigned char c1 = text[at + 1], c2 = text[at + 2];
      // In UTF-8 these are U+2000 to U+200A, the line and paragraph separators U+2028 and U+2029,
      // and U+202F.
      if (c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
      if (c1 == 0x81 && c2 == 0x9F) return 3;
    }
    if (c == 0xE3 && at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x80 &&
        static_cast<unsigned char>(text[at + 2]) == 0x80)
      return 3;
    return 0;
  };
  while (i < text.size()) {
    if (size_t n = space_len(i)) {
      // A blank is noted here and written just before the next visible byte, which drops white
      // space at both ends: "  a \n b " becomes "a b".
      pending_space = !collapsed.empty();
      i += n;
      continue;
    }
    if (pending_space) collapsed += ' ';
    pending_space = false;
    collapsed += text[i++];
  }
  if (collapsed.size() <= 180) return collapsed;
  // Steps back over UTF-8 continuation bytes so that no character is split: if a three-byte
  // character fills bytes 179 to 181, the cut moves from 180 to 179.
  size_t cut = 180;
  while (cut > 0 && (static_cast<unsigned char>(collapsed[cut]) & 0xC0) == 0x80) --cut;
  return collapsed.substr(0, cut) + "...";
}

}  // namespace uruz
