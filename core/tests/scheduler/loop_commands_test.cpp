/*
 * Runs the slash commands /loop, /cron-list and /cron-cancel through a real registry and
 * scheduler, and compares their replies word for word. Input goes through dispatch to the command,
 * which acts on the scheduler; the tests then check both the reply and the task list. Time comes
 * from a FakeClock, so due times move only when a test advances it. Task ids are not known in
 * advance, so they are taken from a reply or from create_task and built into the expected text.
 */
#include "scheduler/loop_commands.hpp"

#include <array>
#include <regex>

#include <gtest/gtest.h>

#include "commands/command_registry.hpp"
#include "scheduler/cron_scheduler.hpp"
#include "scheduler/fake_clock.hpp"
#include "scheduler/jitter.hpp"

namespace uruz {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// Everything one test needs, with no state shared between fixtures. The clock must be declared
// before the parts, because members are initialized in that order and the scheduler is created
// from it.
struct Fixture {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  CronScheduler::Parts parts = CronScheduler::create(clock);
  CommandRegistry registry;

  Fixture() { register_schedule_commands(registry, parts.scheduler); }

  // Dispatches a line and returns its text, also checking that the command was found and asks for
  // no further action. It uses EXPECT because ASSERT needs a void function, hence the fallback to
  // an empty text.
  std::string reply(const std::string& input) {
    auto out = registry.dispatch(input, {});
    EXPECT_TRUE(out) << input;
    EXPECT_FALSE(out && out->has_action) << input;
    return out ? out->text : "";
  }
  // The id in a "Scheduled [id]: ..." reply.
  static std::string id_of(const std::string& reply) {
    std::smatch m;
    // The id must be exactly eight lowercase hex digits. Without a match the result list is empty,
    // and an empty id is returned.
    EXPECT_TRUE(std::regex_search(reply, m, std::regex(R"(^Scheduled \[([0-9a-f]{8})\])"))) << reply;
    return m.size() > 1 ? m[1].str() : "";
  }
};

TEST(LoopCommand, SchedulesTheParsedPromptAndIntervalAndSaysSo) {
  struct Case {
    std::string input;
    std::string prompt;
    uint64_t secs;
    std::string shown;
  };
  // "/loop 5m" has no text after the interval, so "5m" is the prompt and the default of 10 minutes
  // applies. In "/loop 1d 1h" the first word is the interval and the second the prompt.
  for (const auto& [input, prompt, secs, shown] : std::array<Case, 5>{{
           {"/loop 30s ping", "ping", 30, "30s"},
           {"/loop check the build", "check the build", 600, "10m"},
           {"/loop   monitor memory usage every 2h  ", "monitor memory usage", 7200, "2h"},
           {"/loop 5m", "5m", 600, "10m"},
           {"/loop 1d 1h", "1h", 86400, "1d"},
       }}) {
    // A new fixture for each row keeps the task count at one.
    Fixture f;
    auto text = f.reply(input);
    auto id = Fixture::id_of(text);
    EXPECT_EQ(text, "Scheduled [" + id + "]: \"" + prompt + "\" — fires every " + shown) << input;
    auto tasks = f.parts.scheduler->list_tasks();
    ASSERT_EQ(tasks.size(), 1u) << input;
    EXPECT_EQ(tasks[0].prompt, prompt);
    EXPECT_EQ(tasks[0].interval_secs, secs);
    EXPECT_TRUE(tasks[0].recurring);
  }
}

TEST(LoopCommand, WithoutArgumentsShowsItsUsage) {
  Fixture f;
  auto usage = f.reply("/loop");
  EXPECT_EQ(usage.size(), 253u);
  EXPECT_EQ(usage,
            "Usage: /loop [interval] <prompt> [every <interval>]\n\nExamples:\n"
            "  /loop 5m check the deployment status\n  /loop monitor memory usage every 2h\n"
            "  /loop check the build   (defaults to every 10m)\n\n"
            "Supported units: s (seconds), m (minutes), h (hours), d (days)");
  // An argument made only of white space, here U+3000, counts as no argument.
  EXPECT_EQ(f.reply("/loop \u3000 "), usage);
  EXPECT_TRUE(f.parts.scheduler->list_tasks().empty());
}

// Both intervals parse, so the refusal comes after parsing. The second one is held at the 64-bit
// maximum by parse_interval, and that is the number the message shows.
TEST(LoopCommand, RefusedIntervalsAreExplainedAndScheduleNothing) {
  Fixture f;
  EXPECT_EQ(f.reply("/loop 0s ping"), "Error: interval must be at least 1 second");
  EXPECT_EQ(f.reply("/loop 18446744073709551615d ping"),
            "Error: interval of 18446744073709551615 seconds is too long to schedule");
  EXPECT_TRUE(f.parts.scheduler->list_tasks().empty());
}

// The limit counts the tasks that exist now, not those ever created, so cancelling one makes room
// for the next.
TEST(LoopCommand, AtFiftyTasksAnswersTheLimitUntilOneIsCancelled) {
  Fixture f;
  std::string last;
  for (int i = 0; i < 50; ++i) last = Fixture::id_of(f.reply("/loop 5m task " + std::to_string(i)));
  EXPECT_EQ(f.reply("/loop 5m one more"), "Error: maximum of 50 scheduled tasks reached; cancel one with /cron-cancel");
  EXPECT_EQ(f.parts.scheduler->list_tasks().size(), 50u);
  EXPECT_EQ(f.reply("/cron-cancel " + last), "Cancelled task [" + last + "]");
  EXPECT_NE(f.reply("/loop 5m one more").find("Scheduled ["), std::string::npos);
}

TEST(CronListCommand, ShowsPeriodTimeLeftFiresAndPrompt) {
  Fixture f;
  EXPECT_EQ(f.reply("/cron-list"), "No scheduled tasks. Use /loop to schedule a recurring prompt.");

  auto id = Fixture::id_of(f.reply("/loop 5m check the build"));
  // A task falls due after its interval plus its jitter, so advancing by 300 seconds alone could
  // leave it not yet due.
  auto period = std::chrono::seconds(300 + compute_jitter(id, Interval(300)));
  for (int i = 0; i < 2; ++i) {
    f.clock->advance(period);
    f.parts.scheduler->tick();
    f.parts.fires.take_all();
  }
  // This leaves 250 seconds until the next fire, shown as "4m" because seconds are dropped.
  f.clock->advance(period - 250s);
  EXPECT_EQ(f.reply("/cron-list"),
            "Scheduled tasks (1):\n  [" + id + "] every 5m — fires in 4m (×2) — \"check the build\"");
}

// The limit counts bytes, not characters. Exactly sixty bytes are shown whole. In the last row é
// fills bytes 60 and 61, so the cut moves back to 59 instead of splitting it.
TEST(CronListCommand, CutsPromptsLongerThanSixtyBytesOnACharacterBoundary) {
  struct Case {
    std::string prompt, shown;
  };
  std::string sixty(60, 'p');
  for (const auto& [prompt, shown] : std::array<Case, 3>{{
           {sixty, sixty},
           {sixty + "q", sixty + "…"},
           {std::string(59, 'p') + "\u00e9x", std::string(59, 'p') + "…"},  // é would end at byte 61
       }}) {
    Fixture f;
    auto id = f.parts.scheduler->create_task(prompt, Interval(60), true);
    auto listing = f.reply("/cron-list");
    EXPECT_NE(listing.find("(×0) — \"" + shown + "\""), std::string::npos) << listing;
    // The jitter of a 60-second task is under 6 seconds, so the time left still shows as "1m" for
    // any id.
    EXPECT_NE(listing.find("[" + id + "] every 1m — fires in 1m"), std::string::npos) << listing;
  }
}

TEST(CronListCommand, ListsTasksInIdOrderAndShowsDueTasksAsNow) {
  Fixture f;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(f.parts.scheduler->create_task("p", Interval(1), true));
  // Sorted here because the listing follows the ids, not the order of creation.
  std::sort(ids.begin(), ids.end());
  // The tasks are overdue but no tick has run, so they are still listed with a fire count of 0.
  f.clock->advance(5s);
  auto listing = f.reply("/cron-list");
  std::string want = "Scheduled tasks (3):";
  for (const auto& id : ids) want += "\n  [" + id + "] every 1s — fires in now (×0) — \"p\"";
  EXPECT_EQ(listing, want);
}

TEST(CronCancelCommand, CancelsKnownIdsOnlyOnce) {
  Fixture f;
  EXPECT_EQ(f.reply("/cron-cancel"), "Usage: /cron-cancel <task-id>\nUse /cron-list to see active task IDs.");
  auto id = Fixture::id_of(f.reply("/loop 5m x"));
  // Spaces around the id are ignored.
  EXPECT_EQ(f.reply("/cron-cancel   " + id + "  "), "Cancelled task [" + id + "]");
  EXPECT_EQ(f.reply("/cron-cancel " + id), "No task found with ID [" + id + "]. Use /cron-list to see active tasks.");
  EXPECT_TRUE(f.parts.scheduler->list_tasks().empty());
}

TEST(ScheduleCommands, HaveTheirNamesDescriptionsAndUsageLines) {
  Fixture f;
  struct Case {
    std::string name, description;
    std::optional<std::string> usage;
  };
  auto listings = f.registry.list_full();
  for (const auto& [name, description, usage] : std::array<Case, 3>{{
           {"loop", "Schedule a recurring prompt at a given interval", "/loop [interval] <prompt> [every <interval>]"},
           {"cron-list", "List all scheduled recurring prompts", std::nullopt},
           {"cron-cancel", "Cancel a scheduled task by ID", "/cron-cancel <task-id>"},
       }}) {
    // The position in the listing does not matter, only that the name is there. The ASSERT below
    // stops the test before a missing entry is read.
    auto it = std::find_if(listings.begin(), listings.end(), [&](auto& l) { return l.name == name; });
    ASSERT_NE(it, listings.end()) << name;
    EXPECT_EQ(it->description, description);
    EXPECT_EQ(it->usage, usage);
  }
}

}  // namespace
}  // namespace uruz
