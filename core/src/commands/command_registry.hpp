// A session's slash commands by name. Made with the nine built-in commands; the
// session adds the scheduling commands, and callers may add or replace commands at
// any time. Safe to use from any thread: the table has its own lock, held only to
// look a command up or change the table, never while a command runs.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_context.hpp"
#include "commands/command_listing.hpp"
#include "commands/command_output.hpp"
#include "json/json.hpp"
#include "sync/rw_lock.hpp"

namespace uruz {

class SlashCommand;

class CommandRegistry {
 public:
  // Registers help (which lists this registry's commands), btw, compact, cost,
  // model, clear, history, tools and mcp.
  CommandRegistry();
  CommandRegistry(const CommandRegistry&) = delete;
  CommandRegistry& operator=(const CommandRegistry&) = delete;

  // Inserts `command` under its name, replacing (and releasing) one of that name.
  void register_command(std::shared_ptr<SlashCommand> command);

  // Whether `input`, with leading white space removed, is non-empty and starts with "/".
  static bool is_command(std::string_view input);

  // Runs the command named by `input` ("/name args"); none when `input` is not a
  // command. An unknown name gives the "Unknown command" reply. The command runs
  // after the registry's lock is released.
  std::optional<CommandOutput> dispatch(std::string_view input, const CommandContext& ctx) const;

  // Every command's name, description and usage, sorted by name in byte order.
  std::vector<CommandListing> list_full() const;

 private:
  using Table = std::map<std::string, std::shared_ptr<SlashCommand>>;
  std::shared_ptr<SlashCommand> find(const std::string& name) const;
  static std::vector<CommandListing> list_table(const RwLock<Table>& table);

  // Shared with the help command, which holds it weakly: a command never keeps its
  // registry alive.
  std::shared_ptr<RwLock<Table>> table_ = std::make_shared<RwLock<Table>>();
};

// The error every use of a registry gives once an earlier failure left its lock
// poisoned: an internal CodeError with the text "command_registry lock poisoned".
[[noreturn]] void throw_registry_poisoned();

}  // namespace uruz
