/*
 * Checks how a tool name picks its lane and how the session queue configuration is written to and
 * read from JSON. The configuration goes through to_json into ordered JSON whose exact text is
 * compared, then through parse_json back into a record. A value that JSON cannot carry makes the
 * writing fail with an error.
 */
#include <array>

#include <gtest/gtest.h>

#include "error.hpp"
#include "json/json_node.hpp"
#include "lane/session_lane.hpp"
#include "lane/session_queue_config.hpp"

namespace uruz {
namespace {

TEST(SessionLane, ReadOnlyToolsGoToQueryAndEveryOtherNameToExecute) {
  struct Case {
    std::string_view tool;
    SessionLane want;
  };
  // Names must match exactly: "Read" and "read " differ from "read" by case or a trailing space
  // and go to Execute, as do the empty name and unknown ones. A new read-only tool therefore lands
  // in Execute until it is added to the mapping.
  for (auto [tool, want] : std::array<Case, 13>{{
           {"ls", SessionLane::Query},
           {"read", SessionLane::Query},
           {"glob", SessionLane::Query},
           {"grep", SessionLane::Query},
           {"search", SessionLane::Query},
           {"web_fetch", SessionLane::Query},
           {"list_files", SessionLane::Query},
           {"web_search", SessionLane::Query},
           {"write", SessionLane::Execute},
           {"Read", SessionLane::Execute},
           {"read ", SessionLane::Execute},
           {"", SessionLane::Execute},
           {"no_such_tool", SessionLane::Execute},
       }}) {
    EXPECT_EQ(session_lane_from_tool_name(tool), want) << tool;
  }
}

TEST(SessionQueueConfig, WritesAllSixteenKeysSoTheDefaultReadsBackAsItself) {
  // Unset options are written as null rather than left out, so the set of keys is the same for
  // each configuration.
  OrderedJson out = SessionQueueConfig{};
  EXPECT_EQ(out.dump(),
            R"({"controlMaxConcurrency":2,"queryMaxConcurrency":4,"executeMaxConcurrency":2,)"
            R"("generateMaxConcurrency":1,"laneHandlers":{},"enableDlq":false,"dlqMaxSize":null,)"
            R"("enableMetrics":false,"enableAlerts":false,"defaultTimeoutMs":null,"storagePath":null,)"
            R"("retryPolicy":null,"rateLimit":null,"priorityBoost":null,"pressureThreshold":null,"laneTimeouts":{}})");
  // Reads back from the dumped text and not from the object, so the parser is part of the round
  // trip.
  const SessionQueueConfig back = session_queue_config_from_json(parse_json(out.dump()));
  EXPECT_EQ(back.control_max_concurrency, 2u);
  EXPECT_EQ(back.query_max_concurrency, 4u);
  EXPECT_EQ(back.execute_max_concurrency, 2u);
  EXPECT_EQ(back.generate_max_concurrency, 1u);

  SessionQueueConfig config;
  // emplace creates the nested record with its defaults and only the strategy is set: maxRetries 3
  // and initialDelayMs 100 below are defaults, while fixedDelayMs stays null.
  config.retry_policy.emplace().strategy = "exponential";
  config.rate_limit.emplace().limit_type = "per_minute";
  config.priority_boost.emplace().strategy = "deadline";
  OrderedJson nested = config;
  EXPECT_EQ(nested["retryPolicy"].dump(),
            R"({"strategy":"exponential","maxRetries":3,"initialDelayMs":100,"fixedDelayMs":null})");
  EXPECT_EQ(nested["rateLimit"].dump(), R"({"limitType":"per_minute","maxOperations":null})");
  EXPECT_EQ(nested["priorityBoost"].dump(), R"({"strategy":"deadline","deadlineMs":null})");
}

TEST(SessionQueueConfig, AStoragePathThatIsNotUtf8CannotBeWritten) {
  SessionQueueConfig config;
  // The byte 0xff never occurs in UTF-8. A POSIX path may contain it, but a JSON string has to be
  // valid Unicode text.
  config.storage_path = std::string("/tmp/q\xff");
  OrderedJson out;
  try {
    // Called directly, so the error must come from the conversion itself and not from a later
    // dump.
    to_json(out, config);
    ADD_FAILURE() << "written";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "path contains invalid UTF-8 characters");
  }
}

}  // namespace
}  // namespace uruz
