/*
 * Exercises how CommandRegistry recognises, splits, answers and lists slash commands. A line goes
 * to dispatch, which takes the name after the slash, trims the rest and passes it to the command
 * registered under that name. A line that isn't a command gives no output, while an unknown name
 * gets a reply. The registry starts with nine built-ins, and tests add small commands of their own
 * to see the arguments or to call back into the registry.
 */
#include "commands/command_registry.hpp"

#include <array>

#include <gtest/gtest.h>

#include "commands/slash_command.hpp"
#include "scheduler/cron_scheduler.hpp"
#include "scheduler/loop_commands.hpp"

namespace uruz {
namespace {

// Echoes its name and arguments so tests can see how the input was split.
class EchoCommand final : public SlashCommand {
 public:
  explicit EchoCommand(std::string name, std::string description = "echo")
      : name_(std::move(name)), description_(std::move(description)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return description_; }
  // The closing bar makes white space left at the end of the arguments visible.
  CommandOutput execute(const std::string& args, const CommandContext&) const override {
    return CommandOutput::plain(name_ + "|" + args + "|");
  }

 private:
  std::string name_, description_;
};

TEST(CommandRegistry, DispatchSplitsNameAndTrimmedArgumentsAtWhiteSpace) {
  CommandRegistry registry;
  registry.register_command(std::make_shared<EchoCommand>("echo"));
  struct Case {
    std::string input;
    std::optional<std::string> want;
  };
  // Line breaks, tabs and the wide space U+3000 separate and trim like blanks, while the two
  // blanks inside "a  b" survive. No value means the line isn't a command.
  for (const auto& [input, want] : std::array<Case, 12>{{
           {"/echo", "echo||"},
           {"  /echo  ", "echo||"},
           {"/echo   openai/gpt-4o  ", "echo|openai/gpt-4o|"},
           {"/echo\nwhy?", "echo|why?|"},
           {"/echo\twhy?", "echo|why?|"},
           {"/echo\u3000why?\u3000", "echo|why?|"},
           {"/echo a  b", "echo|a  b|"},
           {"\n\t/echo x", "echo|x|"},
           {"hello /echo", std::nullopt},
           {"", std::nullopt},
           {"   ", std::nullopt},
           {"echo /", std::nullopt},
       }}) {
    auto out = registry.dispatch(input, {});
    // Stops here on a mismatch, since *want below needs a value whenever out has one.
    ASSERT_EQ(out.has_value(), want.has_value()) << input;
    if (out) {
      EXPECT_EQ(out->text, *want) << input;
    }
  }
}

TEST(CommandRegistry, UnknownNamesAreCaseSensitiveAndAnsweredWithAPointerToHelp) {
  CommandRegistry registry;
  struct Case {
    std::string input, name;
  };
  // A lone slash counts as a command with an empty name, so it gets the same reply.
  for (const auto& [input, name] : std::array<Case, 3>{{{"/", ""}, {"/Help", "Help"}, {"/nope now", "nope"}}}) {
    auto out = registry.dispatch(input, {});
    ASSERT_TRUE(out) << input;
    EXPECT_EQ(out->text, "Unknown command: /" + name + "\nType /help for available commands.");
    EXPECT_FALSE(out->has_action);
    EXPECT_FALSE(out->action);
  }
}

TEST(CommandRegistry, IsCommandLooksAtTheFirstNonBlankCharacter) {
  struct Case {
    std::string input;
    bool want;
  };
  // The no-break space U+00A0 is skipped like other blanks, and input with nothing but blanks is
  // no command.
  for (const auto& [input, want] : std::array<Case, 6>{{
           {"/help", true},
           {"  /help", true},
           {"\u00a0/x", true},
           {"hello /help", false},
           {"", false},
           {" \n", false},
       }}) {
    EXPECT_EQ(CommandRegistry::is_command(input), want) << input;
  }
}

TEST(CommandRegistry, AFreshSessionListsTwelveCommandsInByteOrder) {
  CommandRegistry registry;
  auto [scheduler, fires] = CronScheduler::create();
  // Adds cron-cancel, cron-list and loop to the nine built-ins, which makes twelve.
  register_schedule_commands(registry, scheduler);
  std::vector<std::string> names;
  for (const auto& listing : registry.list_full()) names.push_back(listing.name);
  EXPECT_EQ(names, (std::vector<std::string>{"btw", "clear", "compact", "cost", "cron-cancel", "cron-list", "help",
                                             "history", "loop", "mcp", "model", "tools"}));
  // Kept in a local so that both ends of the search belong to one list and the iterators stay
  // valid.
  auto listings = registry.list_full();
  auto loop = std::find_if(listings.begin(), listings.end(), [](auto& l) { return l.name == "loop"; });
  EXPECT_EQ(loop->description, "Schedule a recurring prompt at a given interval");
  EXPECT_EQ(loop->usage, "/loop [interval] <prompt> [every <interval>]");
  EXPECT_EQ(
      to_text(to_json(*loop)),
      R"({"name":"loop","description":"Schedule a recurring prompt at a given interval","usage":"/loop [interval] <prompt> [every <interval>]"})");
  auto help = std::find_if(listings.begin(), listings.end(), [](auto& l) { return l.name == "help"; });
  EXPECT_EQ(help->usage, std::nullopt);
}

TEST(CommandRegistry, RegisteringAnExistingNameReplacesAndReleasesTheOldCommand) {
  CommandRegistry registry;
  auto first = std::make_shared<EchoCommand>("help", "first");
  std::weak_ptr<SlashCommand> weak_first = first;
  // Moving hands over the test's own share; were it kept, weak_first could not expire on
  // replacement.
  registry.register_command(std::move(first));
  registry.register_command(std::make_shared<EchoCommand>("help", "second"));
  EXPECT_TRUE(weak_first.expired());
  auto listings = registry.list_full();
  // Still nine, because the replacement takes the old entry's place.
  EXPECT_EQ(listings.size(), 9u);
  auto help = std::find_if(listings.begin(), listings.end(), [](auto& l) { return l.name == "help"; });
  EXPECT_EQ(help->description, "second");
  EXPECT_EQ(registry.dispatch("/help me", {})->text, "help|me|");
}

// Registers a command and lists the registry from inside its own execute.
class SelfExtendingCommand final : public SlashCommand {
 public:
  // Holds a plain reference because the registry owns the command; a shared pointer back would
  // form a cycle. The registry must outlive the command.
  explicit SelfExtendingCommand(CommandRegistry& registry) : registry_(registry) {}
  std::string name() const override { return "extend"; }
  std::string description() const override { return "adds a command"; }
  CommandOutput execute(const std::string& args, const CommandContext&) const override {
    registry_.register_command(std::make_shared<EchoCommand>(args));
    return CommandOutput::plain(std::to_string(registry_.list_full().size()));
  }

 private:
  CommandRegistry& registry_;
};

// dispatch has to leave the registry open to changes while execute runs: a non-recursive lock held
// across the call would hang here. Nine built-ins, extend and ping make eleven.
TEST(CommandRegistry, ACommandMayRegisterAndListCommandsWhileItRuns) {
  CommandRegistry registry;
  registry.register_command(std::make_shared<SelfExtendingCommand>(registry));
  EXPECT_EQ(registry.dispatch("/extend ping", {})->text, "11");
  EXPECT_EQ(registry.dispatch("/ping x", {})->text, "ping|x|");
}

}  // namespace
}  // namespace uruz
