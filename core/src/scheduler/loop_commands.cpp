/*
 * Each command trims its argument text, answers an unusable or empty request with a hint, and
 * otherwise makes a single call on the shared scheduler and formats the result as plain text.
 * /loop hands the text to parse_loop_args and passes the resulting prompt and interval on to
 * create_task. The IDs that /loop and /cron-list print in brackets are what /cron-cancel expects
 * back. The commands keep no state of their own besides the scheduler pointer, so what they report
 * comes from the scheduler at the time of the call.
 */
#include "scheduler/loop_commands.hpp"

#include <fmt/format.h>

#include "commands/command_registry.hpp"
#include "scheduler/cron_scheduler.hpp"
#include "scheduler/interval.hpp"
#include "text/unicode_space.hpp"

namespace uruz {

namespace {
constexpr size_t kPromptShownBytes = 60;

// Nothing ties this text to parse_loop_args: the units and the 10m default are written out by hand
// and have to be changed along with the parser. Its first line also repeats what usage() returns.
constexpr const char* kLoopUsage =
    "Usage: /loop [interval] <prompt> [every <interval>]\n"
    "\n"
    "Examples:\n"
    "  /loop 5m check the deployment status\n"
    "  /loop monitor memory usage every 2h\n"
    "  /loop check the build   (defaults to every 10m)\n"
    "\n"
    "Supported units: s (seconds), m (minutes), h (hours), d (days)";

std::string shown_prompt(const std::string& prompt) {
  if (prompt.size() <= kPromptShownBytes) return prompt;
  // The limit counts bytes, not characters: a prompt of exactly 60 bytes is shown whole, one of 61
  // is shortened and gets the ellipsis on top of the limit. A plain substr at byte 60 could split
  // a multi-byte character and leave invalid UTF-8 in the listing.
  return fmt::format("{}…", text::utf8_prefix(prompt, kPromptShownBytes));
}
}  // namespace

std::string LoopCommand::name() const { return "loop"; }
std::string LoopCommand::description() const { return "Schedule a recurring prompt at a given interval"; }
std::optional<std::string> LoopCommand::usage() const { return "/loop [interval] <prompt> [every <interval>]"; }
CommandOutput LoopCommand::execute(const std::string& args, const CommandContext&) const {
  auto trimmed = text::trim_space(args);
  if (trimmed.empty()) return CommandOutput::plain(kLoopUsage);
  auto [interval, prompt] = parse_loop_args(trimmed);
  // Only a SchedulerError becomes a reply; parsing has already happened outside this block, and
  // other exceptions pass through to the caller.
  try {
    auto id = scheduler_->create_task(prompt, interval, true);
    return CommandOutput::plain(
        fmt::format("Scheduled [{}]: \"{}\" — fires every {}", id, prompt, format_duration(interval.count())));
  } catch (const SchedulerError& e) {
    return CommandOutput::plain(fmt::format("Error: {}", e.what()));
  }
}

std::string CronListCommand::name() const { return "cron-list"; }
std::string CronListCommand::description() const { return "List all scheduled recurring prompts"; }
CommandOutput CronListCommand::execute(const std::string&, const CommandContext&) const {
  // The empty check, the count in the heading and the rows all use this one result, so they agree
  // even if tasks are added or cancelled meanwhile.
  auto tasks = scheduler_->list_tasks();
  if (tasks.empty()) return CommandOutput::plain("No scheduled tasks. Use /loop to schedule a recurring prompt.");
  auto text = fmt::format("Scheduled tasks ({}):\n", tasks.size());
  for (const auto& task : tasks) {
    auto period = task.recurring ? fmt::format("every {}", format_duration(task.interval_secs)) : std::string("once");
    text += fmt::format("  [{}] {} — fires in {} (×{}) — \"{}\"\n", task.id, period,
                        format_duration(task.next_fire_in_secs), task.fire_count, shown_prompt(task.prompt));
  }
  // Each row ends in a newline, and this drops the last one. Only the length of the trimmed text
  // is used, and it is worked out before resize changes the string.
  text.resize(text::trim_space_end(text).size());
  return CommandOutput::plain(std::move(text));
}

std::string CronCancelCommand::name() const { return "cron-cancel"; }
std::string CronCancelCommand::description() const { return "Cancel a scheduled task by ID"; }
std::optional<std::string> CronCancelCommand::usage() const { return "/cron-cancel <task-id>"; }
CommandOutput CronCancelCommand::execute(const std::string& args, const CommandContext&) const {
  // The whole trimmed argument is one ID, so "a b" looks up a single task called "a b" rather than
  // two tasks.
  std::string id(text::trim_space(args));
  if (id.empty()) return CommandOutput::plain("Usage: /cron-cancel <task-id>\nUse /cron-list to see active task IDs.");
  if (scheduler_->cancel_task(id)) return CommandOutput::plain(fmt::format("Cancelled task [{}]", id));
  return CommandOutput::plain(fmt::format("No task found with ID [{}]. Use /cron-list to see active tasks.", id));
}

// Every command gets its own shared_ptr to the same scheduler, so a task made by /loop is visible
// to the other two, and the scheduler lives at least as long as any of the commands.
void register_schedule_commands(CommandRegistry& registry, const std::shared_ptr<CronScheduler>& scheduler) {
  registry.register_command(std::make_shared<LoopCommand>(scheduler));
  registry.register_command(std::make_shared<CronListCommand>(scheduler));
  registry.register_command(std::make_shared<CronCancelCommand>(scheduler));
}

}  // namespace uruz
