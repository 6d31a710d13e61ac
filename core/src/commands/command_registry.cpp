/*
 * Holds the commands by name in a locked table and routes typed input to them. The lock covers
 * only table access: command objects are shared out of the table and called after its release, so
 * a command may itself use the registry, as `help` does when it lists. A poisoned lock surfaces as
 * a CodeError.
 */
#include "commands/command_registry.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "commands/builtin_commands.hpp"
#include "commands/slash_command.hpp"
#include "error.hpp"
#include "text/unicode_space.hpp"

namespace uruz {

OrderedJson to_json(const CommandListing& listing) {
  OrderedJson out = OrderedJson::object();
  out["name"] = listing.name;
  out["description"] = listing.description;
  // A command without usage text still gets the key, with null as its value.
  out["usage"] = listing.usage ? OrderedJson(*listing.usage) : OrderedJson(nullptr);
  return out;
}

void throw_registry_poisoned() { throw CodeError::internal(Error("command_registry lock poisoned")); }

CommandRegistry::CommandRegistry() {
  // The table owns the help command, which owns this lister, so a strong pointer here would form a
  // cycle and the table would never be freed. Once the table is gone the list is empty.
  auto lister = [table = std::weak_ptr<RwLock<Table>>(table_)] {
    auto held = table.lock();
    return held ? list_table(*held) : std::vector<CommandListing>{};
  };
  for (auto& command : builtin_commands(std::move(lister))) register_command(std::move(command));
}

void CommandRegistry::register_command(std::shared_ptr<SlashCommand> command) {
  auto name = command->name();
  std::shared_ptr<SlashCommand> replaced;
  try {
    auto table = table_->write();
    // Gives an empty slot for a new name and the present command for a known one, so registering a
    // name again replaces the earlier command.
    auto& slot = (*table)[std::move(name)];
    replaced = std::exchange(slot, std::move(command));
  } catch (const PoisonError&) {
    throw_registry_poisoned();
  }
  // `replaced` is released here, outside the lock: its destructor may do anything.
}

bool CommandRegistry::is_command(std::string_view input) {
  auto rest = text::trim_space_start(input);
  return !rest.empty() && rest.front() == '/';
}

std::shared_ptr<SlashCommand> CommandRegistry::find(const std::string& name) const {
  try {
    auto table = table_->read();
    auto it = table->find(name);
    return it == table->end() ? nullptr : it->second;
  } catch (const PoisonError&) {
    throw_registry_poisoned();
  }
}

std::optional<CommandOutput> CommandRegistry::dispatch(std::string_view input, const CommandContext& ctx) const {
  auto trimmed = text::trim_space(input);
  if (trimmed.empty() || trimmed.front() != '/') return std::nullopt;
  auto rest = trimmed.substr(1);
  // For "/model  a/b " the rest is "model  a/b": the name is "model" and the trimmed arguments are
  // "a/b". With no space the whole rest is the name and the arguments stay empty.
  auto space = text::find_space(rest);
  std::string name(rest.substr(0, space.pos));
  std::string args;
  // Skips `space.len` bytes rather than one, as a Unicode space can take several.
  if (space.pos != std::string_view::npos) args = std::string(text::trim_space(rest.substr(space.pos + space.len)));
  auto command = find(name);
  if (!command)
    return CommandOutput::plain(fmt::format("Unknown command: /{}\nType /help for available commands.", name));
  return command->execute(args, ctx);
}

std::vector<CommandListing> CommandRegistry::list_full() const { return list_table(*table_); }

// Static and given the table itself, so the help lister can use it without holding the registry.
std::vector<CommandListing> CommandRegistry::list_table(const RwLock<Table>& locked) {
  std::vector<std::shared_ptr<SlashCommand>> commands;
  try {
    auto table = locked.read();
    // Copies the pointers under the lock, which keeps each command alive while it is questioned
    // below, even if it is replaced meanwhile.
    for (const auto& [name, command] : *table) commands.push_back(command);
  } catch (const PoisonError&) {
    throw_registry_poisoned();
  }
  // Names come from the commands themselves, so sort on those rather than the keys.
  std::vector<CommandListing> listings;
  listings.reserve(commands.size());
  for (const auto& command : commands) listings.push_back({command->name(), command->description(), command->usage()});
  std::sort(listings.begin(), listings.end(),
            [](const CommandListing& a, const CommandListing& b) { return a.name < b.name; });
  return listings;
}

}  // namespace uruz
