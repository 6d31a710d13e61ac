// The three slash commands over a session's cron scheduler: /loop schedules a
// recurring prompt, /cron-list lists the scheduled ones, /cron-cancel removes one.
// Each holds the shared scheduler and takes its lock for one scheduler call at a
// time. Immutable; any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "commands/slash_command.hpp"

namespace uruz {

class CommandRegistry;
class CronScheduler;

// The part the three commands share: the session's scheduler.
class SchedulerCommand : public SlashCommand {
 public:
  explicit SchedulerCommand(std::shared_ptr<CronScheduler> scheduler) : scheduler_(std::move(scheduler)) {}

 protected:
  std::shared_ptr<CronScheduler> scheduler_;
};

class LoopCommand final : public SchedulerCommand {
 public:
  using SchedulerCommand::SchedulerCommand;
  std::string name() const override;
  std::string description() const override;
  std::optional<std::string> usage() const override;
  CommandOutput execute(const std::string& args, const CommandContext& ctx) const override;
};

class CronListCommand final : public SchedulerCommand {
 public:
  using SchedulerCommand::SchedulerCommand;
  std::string name() const override;
  std::string description() const override;
  CommandOutput execute(const std::string& args, const CommandContext& ctx) const override;
};

class CronCancelCommand final : public SchedulerCommand {
 public:
  using SchedulerCommand::SchedulerCommand;
  std::string name() const override;
  std::string description() const override;
  std::optional<std::string> usage() const override;
  CommandOutput execute(const std::string& args, const CommandContext& ctx) const override;
};

// Registers loop, cron-list and cron-cancel, in this order, over `scheduler`.
void register_schedule_commands(CommandRegistry& registry, const std::shared_ptr<CronScheduler>& scheduler);

}  // namespace uruz
