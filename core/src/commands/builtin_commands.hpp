// The nine built-in slash commands that carry no state: help, btw, compact, cost,
// model, clear, history, tools and mcp. Each reads only its arguments and the
// context; `compact`, `clear`, `model` and `btw` answer with a session action that
// the session carries out (see run_command). Immutable; any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_listing.hpp"
#include "commands/slash_command.hpp"

namespace uruz {

// Lists the commands of the registry it belongs to, as that registry's
// `list_full` gives them at the moment it runs.
class HelpCommand final : public SlashCommand {
 public:
  using Lister = std::function<std::vector<CommandListing>()>;
  explicit HelpCommand(Lister list_commands) : list_commands_(std::move(list_commands)) {}
  std::string name() const override;
  std::string description() const override;
  CommandOutput execute(const std::string& args, const CommandContext& ctx) const override;

 private:
  Lister list_commands_;
};

class BtwCommand final : public SlashCommand {
 public:
  std::string name() const override;
  std::string description() const override;
  std::optional<std::string> usage() const override;
  CommandOutput execute(const std::string& args, const CommandContext& ctx) const override;
};

class CompactCommand final : public SlashCommand {
 public:
  std::string name() const override;
  std::string description() const override;
  CommandOutput execute(const std::string& args, const CommandContext& ctx) const override;
};

class CostCommand final : public SlashCommand {
 public:
  std::string name() const override;
  std::string description() const override;
  CommandOutput execute(const std::string& args, const CommandContext& ctx) const override;
};

class ModelCommand final : public SlashCommand {
 public:
  std::string name() const override;
  std::string description() const override;
  std::optional<std::string> usage() const override;
  CommandOutput execute(const std::string& args, const CommandContext& ctx) const override;
};

class ClearCommand final : public SlashCommand {
 public:
  std::string name() const override;
  std::string description() const override;
  CommandOutput execute(const std::string& args, const CommandContext& ctx) const override;
};

class HistoryCommand final : public SlashCommand {
 public:
  std::string name() const override;
  std::string description() const override;
  CommandOutput execute(const std::string& args, const CommandContext& ctx) const override;
};

class ToolsCommand final : public SlashCommand {
 public:
  std::string name() const override;
  std::string description() const override;
  CommandOutput execute(const std::string& args, const CommandContext& ctx) const override;
};

class McpCommand final : public SlashCommand {
 public:
  std::string name() const override;
  std::string description() const override;
  CommandOutput execute(const std::string& args, const CommandContext& ctx) const override;
};

// One of each, in registration order: help, btw, compact, cost, model, clear,
// history, tools, mcp.
// The nine in registration order; `help` lists through `list_commands`.
std::vector<std::shared_ptr<SlashCommand>> builtin_commands(HelpCommand::Lister list_commands);

// The first eight characters of a session id (all of it when shorter).
std::string short_session_id(const std::string& session_id);

}  // namespace uruz
