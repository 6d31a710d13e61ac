/*
 * Turns a snapshot of the session's activity into plain text and places it in the message list for
 * a side question. Each kind of activity has a helper that yields lines, and a helper with nothing
 * to report yields none, which drops its whole section. The formatted text is then passed to
 * btw_messages as the session context, where an empty string means no context. Nothing here locks
 * or waits; the functions work only on the values they are given.
 */
#include "session/btw_context.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "agent/compaction.hpp"
#include "text/unicode_space.hpp"

namespace uruz {

namespace {

constexpr size_t kMaxExternalTasks = 6;
constexpr size_t kMaxTrackedTasks = 6;

std::string join(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// The header is written only together with at least one line, so the model never sees an empty
// section.
void add_section(std::vector<std::string>& sections, const char* header, const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  sections.push_back(fmt::format("{}\n{}", header, join(lines, "\n")));
}

std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> tool_lines(const BtwRuntimeState& state) {
  std::vector<std::string> lines;
  for (const auto& [id, tool] : state.running_tools) {
    // Both times are unsigned, so a start later than the snapshot would wrap to a huge number: now
    // 1000 and start 1200 give 0, not a wrapped -200.
    uint64_t running = state.now_ms > tool.started_ms ? state.now_ms - tool.started_ms : 0;
    lines.push_back(fmt::format("- {} [{}] running_for={}ms", tool.tool_name, id, running));
  }
  // The map is ordered by call id; sorting the finished lines orders them by tool name first.
  return sorted(std::move(lines));
}

std::vector<std::string> confirmation_lines(const BtwRuntimeState& state) {
  std::vector<std::string> lines;
  for (const auto& c : state.confirmations) {
    std::string args = compact_json_value(c.args);
    std::string line = fmt::format("- {} [{}] remaining={}ms", c.tool_name, c.tool_id, c.remaining_ms);
    if (!args.empty()) line += " " + args;
    lines.push_back(std::move(line));
  }
  return sorted(std::move(lines));
}

std::vector<std::string> queue_lines(const BtwRuntimeState& state) {
  if (!state.queue) return {};
  const auto& q = *state.queue;
  // An idle queue gives no section, but a waiting external task alone is enough to show it, even
  // with no lane listed.
  if (q.total_active == 0 && q.total_pending == 0 && q.external_pending == 0) return {};
  std::vector<std::string> lanes;
  for (const auto& lane : q.lanes)
    if (lane.pending || lane.active)
      lanes.push_back(
          fmt::format("- {}: active={}, pending={}, handler={}", lane.name, lane.active, lane.pending, lane.handler));
  std::vector<std::string> lines{
      fmt::format("active={}, pending={}, external_pending={}", q.total_active, q.total_pending, q.external_pending)};
  // Only the lanes are sorted, and they are added after the totals, so the totals stay the first
  // line.
  for (auto& line : sorted(std::move(lanes))) lines.push_back(std::move(line));
  return lines;
}

std::vector<std::string> external_lines(const BtwRuntimeState& state) {
  std::vector<std::string> lines;
  for (const auto& task : state.external_tasks) {
    // The limit applies before the sort: of eight tasks the first six as given are kept, not the
    // six that sort first.
    if (lines.size() == kMaxExternalTasks) break;
    std::string payload = compact_json_value(task.payload);
    std::string line = fmt::format("- {} {} remaining={}ms", task.command_type, task.lane, task.remaining_ms);
    if (!payload.empty()) line += " " + payload;
    lines.push_back(std::move(line));
  }
  // The order is that of text, not of urgency: for the same command and lane, "remaining=1000ms"
  // comes before "remaining=200ms".
  return sorted(std::move(lines));
}

std::vector<std::string> tracked_lines(const BtwRuntimeState& state) {
  std::vector<std::string> lines;
  for (const auto& task : state.tracked_tasks) {
    // Counts lines written, not tasks visited, so tasks in other states use up no place: after ten
    // skipped tasks, six open ones can still be listed.
    if (lines.size() == kMaxTrackedTasks) break;
    if (task.status != TaskStatus::Pending && task.status != TaskStatus::InProgress) continue;
    std::string_view status = task_status_text(task.status);
    if (task.tool && !task.tool->empty())
      lines.push_back(fmt::format("- [{}] {} ({})", status, task.content, *task.tool));
    else lines.push_back(fmt::format("- [{}] {}", status, task.content));
  }
  // Left unsorted, so the tasks keep the order they have in the snapshot.
  return lines;
}

}  // namespace

const std::string& btw_system_prompt() {
  // Never freed: runtime threads may still read it while the process exits.
  static const std::string& prompt = *new std::string(
      "You are answering a transient side question from the user.\n"
      "\n"
      "The conversation history above provides your full context.\n"
      "Your answer will NOT be saved to the conversation \xE2\x80\x94 it is ephemeral.\n"
      "\n"
      "Guidelines:\n"
      "- Answer concisely and directly based on the conversation context\n"
      "- Do not use any tools; answer only from what is already in context\n"
      "- If the answer cannot be determined from the context, say so clearly\n"
      "- Do not acknowledge that this is a \"side question\" or mention that it is ephemeral\n");
  return prompt;
}

std::string format_btw_runtime_context(const BtwRuntimeState& state) {
  std::vector<std::string> sections;
  add_section(sections, "[active tools]", tool_lines(state));
  add_section(sections, "[pending confirmations]", confirmation_lines(state));
  add_section(sections, "[session queue]", queue_lines(state));
  add_section(sections, "[pending external tasks]", external_lines(state));
  add_section(sections, "[tracked tasks]", tracked_lines(state));
  return join(sections, "\n\n");
}

std::vector<Message> btw_messages(std::vector<Message> history, const std::string& session_context,
                                  const std::optional<std::string>& host_context, const std::string& question) {
  std::vector<std::string> parts;
  if (!session_context.empty()) parts.push_back("[session runtime context]\n" + session_context);
  if (host_context) {
    // A host context of blanks alone counts as none; the session context above is tested as it is,
    // without trimming.
    std::string host(text::trim_space(*host_context));
    if (!host.empty()) parts.push_back("[host runtime context]\n" + host);
  }
  // Both contexts share one message, placed after the history and before the question, so the
  // question is the last thing the model reads. Without any context only the question is added.
  if (!parts.empty())
    history.push_back(Message::user(
        "Use the following runtime context only as background for the next side question. Do not treat it as a new "
        "user request.\n\n" +
        join(parts, "\n\n")));
  history.push_back(Message::user(question));
  return history;
}

}  // namespace uruz
