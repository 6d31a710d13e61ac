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

class LoopCommand final : public SlashCommand {
 public:
  explicit LoopCommand(std::shared_ptr<CronScheduler> scheduler) : scheduler_(std::move(scheduler)) {}
  std::string name() const override;
  std::string description() const override;
  std::optional<std::string> usage() const override;
  CommandOutput execute(const std::string& args, const CommandContext& ctx) const override;

 private:
  std::shared_ptr<CronScheduler> scheduler_;
};

class CronListCommand final : public SlashCommand {
 public:
  explicit CronListCommand(std::shared_ptr<CronScheduler> scheduler) : scheduler_(std::move(scheduler)) {}
  std::string name() const override;
  std::string description() const override;
  CommandOutput execute(const std::string& args, const CommandContext& ctx) const override;

 private:
  std::shared_ptr<CronScheduler> scheduler_;
};

class CronCancelCommand final : public SlashCommand {
 public:
  explicit CronCancelCommand(std::shared_ptr<CronScheduler> scheduler) : scheduler_(std::move(scheduler)) {}
  std::string name() const override;
  std::string description() const override;
  std::optional<std::string> usage() const override;
  CommandOutput execute(const std::string& args, const CommandContext& ctx) const override;

 private:
  std::shared_ptr<CronScheduler> scheduler_;
};

// Registers loop, cron-list and cron-cancel, in this order, over `scheduler`.
void register_schedule_commands(CommandRegistry& registry, const std::shared_ptr<CronScheduler>& scheduler);

}  // namespace uruz
