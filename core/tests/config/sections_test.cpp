/*
 * Checks how the search, parsing, memory and queue sections of a configuration become typed
 * records. Text goes through CodeConfig::from_hcl(): a value left out takes its default or is
 * reported as a missing field, and a value of the wrong kind raises a CodeError whose whole
 * message is compared. Names written as blocks or as attributes in blocks are turned into
 * camelCase, while keys inside an object expression stay as written. Some tests also write a
 * record with to_json() and read it back, which ties the two sets of keys together.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/code_config.hpp"
#include "error.hpp"
#include "json/json_node.hpp"

namespace uruz {
namespace {

// Returns the message of the CodeError, or an empty string when the text loads, so a row that is
// wrongly accepted fails its comparison. An exception of another type is not caught and fails the
// test.
std::string hcl_error(const std::string& text) {
  try {
    CodeConfig::from_hcl(text);
  } catch (const CodeError& error) {
    return error.what();
  }
  return "";
}

// Expected messages are built with this prefix in front, so rewording it in the loader breaks each
// of those checks at once.
const std::string kDeserialize = "Config error: Failed to deserialize HCL config: ";

// An empty block is not the same as no block: it sets the optional section and fills its fields
// with defaults. The optional parts inside, `health` and `ocr`, stay unset until they are written
// themselves.
TEST(SearchSections, EmptyBlocksTakeTheDefaults) {
  CodeConfig config = CodeConfig::from_hcl("search {}\nagentic_search {}\nagentic_parse {}\ndefault_parser {}\n");
  ASSERT_TRUE(config.search);
  EXPECT_EQ(config.search->timeout, 10u);
  EXPECT_FALSE(config.search->health);
  EXPECT_TRUE(config.search->engine.empty());
  ASSERT_TRUE(config.agentic_search);
  EXPECT_TRUE(config.agentic_search->enabled);
  EXPECT_EQ(config.agentic_search->default_mode, "fast");
  EXPECT_EQ(config.agentic_search->max_results, 10u);
  EXPECT_EQ(config.agentic_search->context_lines, 2u);
  ASSERT_TRUE(config.agentic_parse);
  EXPECT_TRUE(config.agentic_parse->enabled);
  EXPECT_EQ(config.agentic_parse->default_strategy, "auto");
  EXPECT_EQ(config.agentic_parse->max_chars, 8000u);
  ASSERT_TRUE(config.default_parser);
  EXPECT_TRUE(config.default_parser->enabled);
  EXPECT_EQ(config.default_parser->max_file_size_mb, 50u);
  EXPECT_FALSE(config.default_parser->ocr);
}

// Writing `health {}` or `ocr {}` is enough to set those parts with their defaults. `brave` gives
// its three fields and `duck_duck_go` none, so the default weight of 1.0 and the unset timeout can
// be told from values that were read.
TEST(SearchSections, NestedBlocksTakeTheirOwnDefaults) {
  CodeConfig config = CodeConfig::from_hcl(R"(
search {
  health {}
  engine {
    duck_duck_go {}
    brave {
      enabled = false
      weight = 2
      timeout = 5
    }
  }
}
default_parser {
  ocr {}
}
)");
  ASSERT_TRUE(config.search->health);
  EXPECT_EQ(config.search->health->max_failures, 3u);
  EXPECT_EQ(config.search->health->suspend_seconds, 60u);
  // Engine names written as blocks are converted like any block name.
  ASSERT_EQ(config.search->engine.count("duckDuckGo"), 1u);
  const SearchEngineConfig& duck = config.search->engine.at("duckDuckGo");
  EXPECT_TRUE(duck.enabled);
  EXPECT_DOUBLE_EQ(duck.weight, 1.0);
  EXPECT_FALSE(duck.timeout);
  const SearchEngineConfig& brave = config.search->engine.at("brave");
  EXPECT_FALSE(brave.enabled);
  EXPECT_DOUBLE_EQ(brave.weight, 2.0);
  EXPECT_EQ(brave.timeout, 5u);
  ASSERT_TRUE(config.default_parser->ocr);
  const DefaultParserOcrConfig& ocr = *config.default_parser->ocr;
  EXPECT_TRUE(ocr.enabled);
  EXPECT_EQ(ocr.max_images, 8u);
  EXPECT_EQ(ocr.dpi, 144u);
  EXPECT_FALSE(ocr.model);
  EXPECT_FALSE(ocr.prompt);
}

// The same engine as an object key is stored unchanged as `duck_duck_go`, while the block form
// above arrives as `duckDuckGo`. Code that looks up an engine by name has to reckon with both.
TEST(SearchSections, EngineNamesInAnObjectKeepTheirText) {
  CodeConfig config = CodeConfig::from_hcl("search {\n engine = { duck_duck_go = { weight = 0.5 } }\n}");
  ASSERT_EQ(config.search->engine.count("duck_duck_go"), 1u);
  EXPECT_DOUBLE_EQ(config.search->engine.at("duck_duck_go").weight, 0.5);
}

TEST(SearchSections, RefuseValuesOfTheWrongKind) {
  struct Case {
    std::string hcl;
    std::string error;
  };
  // The message names the target type and so shows the range applied: 5000000000 is above
  // 4294967295, the largest u32, and -3 is below zero. A floating point literal is refused for an
  // integer field even when it is whole, as with 1.0. These rows also refuse null where a string
  // is required.
  const std::vector<Case> cases = {
      {"search {\n timeout = 1.5\n}", "invalid type: floating point `1.5`, expected u64"},
      {"search {\n timeout = -3\n}", "invalid value: integer `-3`, expected u64"},
      {"search {\n engine {\n x {\n timeout = 2.5\n }\n }\n}", "invalid type: floating point `2.5`, expected u64"},
      {"search {\n health {\n max_failures = 5000000000\n }\n}", "invalid value: integer `5000000000`, expected u32"},
      {"agentic_search {\n default_mode = null\n}", "invalid type: null, expected a string"},
      {"agentic_search {\n max_results = -1\n}", "invalid value: integer `-1`, expected usize"},
      {"agentic_parse {\n enabled = \"yes\"\n}", "invalid type: string \"yes\", expected a boolean"},
      {"default_parser {\n ocr {\n dpi = 1.0\n }\n}", "invalid type: floating point `1.0`, expected u32"},
      {"search {\n engine = [1]\n}", "invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) EXPECT_EQ(hcl_error(c.hcl), kDeserialize + c.error) << c.hcl;
}

// The later block is not merged into the earlier one. The second `search` has no timeout, so the
// value goes back to the default 10 instead of keeping 20.
TEST(SearchSections, ASecondBlockReplacesTheFirst) {
  CodeConfig config = CodeConfig::from_hcl("search {\n timeout = 20\n}\nsearch {\n health {\n max_failures = 5\n }\n}");
  EXPECT_EQ(config.search->timeout, 10u);
  EXPECT_EQ(config.search->health->max_failures, 5u);
}

// The relevance record is there with its defaults even when it is not written, whereas the prune
// policy is optional and stays unset.
TEST(MemorySection, EmptyBlockTakesTheDefaults) {
  CodeConfig config = CodeConfig::from_hcl("memory {}\n");
  ASSERT_TRUE(config.memory);
  const MemoryConfig& m = *config.memory;
  EXPECT_FLOAT_EQ(m.relevance.decay_days, 30.0f);
  EXPECT_FLOAT_EQ(m.relevance.importance_weight, 0.7f);
  EXPECT_FLOAT_EQ(m.relevance.recency_weight, 0.3f);
  EXPECT_EQ(m.max_short_term, 100u);
  EXPECT_EQ(m.max_working, 10u);
  EXPECT_FALSE(m.prune_policy);
  EXPECT_EQ(m.prune_interval_secs, 3600u);
}

// Defaults are filled in key by key, also in a record that is partly written: `relevance` sets
// only decay_days and keeps the weight 0.7, and `prune_policy` gets 0.5 and 0 for the two keys
// left out.
TEST(MemorySection, NestedRecordsDefaultPerKey) {
  CodeConfig config = CodeConfig::from_hcl(R"(
memory {
  max_short_term = 5
  relevance {
    decay_days = 7
  }
  prune_policy {
    max_age_days = 30
  }
}
)");
  const MemoryConfig& m = *config.memory;
  EXPECT_EQ(m.max_short_term, 5u);
  EXPECT_FLOAT_EQ(m.relevance.decay_days, 7.0f);
  EXPECT_FLOAT_EQ(m.relevance.importance_weight, 0.7f);
  ASSERT_TRUE(m.prune_policy);
  EXPECT_EQ(m.prune_policy->max_age_days, 30u);
  EXPECT_FLOAT_EQ(m.prune_policy->min_importance_to_keep, 0.5f);
  EXPECT_EQ(m.prune_policy->max_items, 0u);
  EXPECT_EQ(hcl_error("memory {\n max_working = 2.0\n}"),
            kDeserialize + "invalid type: floating point `2.0`, expected usize");
}

// There are two sets of defaults. A `queue {}` block gives lane limits of 4, 12, 4 and 2, while a
// SessionQueueConfig built in code starts at 2, 4, 2 and 1. Replacing one set by the other would
// change behaviour without an error, so both are fixed here.
TEST(QueueSection, EmptyBlockTakesTheSectionDefaultsNotTheQueuesOwn) {
  CodeConfig config = CodeConfig::from_hcl("queue {}\n");
  ASSERT_TRUE(config.queue);
  const SessionQueueConfig& q = *config.queue;
  EXPECT_EQ(q.control_max_concurrency, 4u);
  EXPECT_EQ(q.query_max_concurrency, 12u);
  EXPECT_EQ(q.execute_max_concurrency, 4u);
  EXPECT_EQ(q.generate_max_concurrency, 2u);
  EXPECT_TRUE(q.lane_handlers.empty());
  EXPECT_FALSE(q.enable_dlq || q.enable_metrics || q.enable_alerts);
  EXPECT_FALSE(q.dlq_max_size || q.default_timeout_ms || q.storage_path || q.retry_policy || q.rate_limit ||
               q.priority_boost || q.pressure_threshold);
  EXPECT_TRUE(q.lane_timeouts.empty());

  const SessionQueueConfig own;
  EXPECT_EQ(own.control_max_concurrency, 2u);
  EXPECT_EQ(own.query_max_concurrency, 4u);
  EXPECT_EQ(own.execute_max_concurrency, 2u);
  EXPECT_EQ(own.generate_max_concurrency, 1u);
}

// Lane handlers and timeouts are keyed by lane name, and a name such as `Execute` has to arrive in
// that exact case. The other settings are written in snake case within blocks and reach the record
// through their camelCase form.
TEST(QueueSection, ReadsEverySetting) {
  CodeConfig config = CodeConfig::from_hcl(R"(
queue {
  control_max_concurrency = 1
  query_max_concurrency = 2
  execute_max_concurrency = 3
  generate_max_concurrency = 4
  lane_handlers = {
    Execute = { mode = "External", timeout_ms = 5000 }
    Query = { mode = "Hybrid", timeout_ms = 10 }
  }
  enable_dlq = true
  dlq_max_size = 50
  enable_metrics = true
  enable_alerts = true
  default_timeout_ms = 30000
  storage_path = "/var/queue"
  retry_policy {
    strategy = "exponential"
    fixed_delay_ms = 250
  }
  rate_limit {
    limit_type = "per_second"
    max_operations = 10
  }
  priority_boost {
    strategy = "deadline"
    deadline_ms = 900
  }
  pressure_threshold = 40
  lane_timeouts = { Generate = 120000 }
}
)");
  const SessionQueueConfig& q = *config.queue;
  EXPECT_EQ(q.control_max_concurrency, 1u);
  EXPECT_EQ(q.generate_max_concurrency, 4u);
  ASSERT_EQ(q.lane_handlers.size(), 2u);
  EXPECT_EQ(q.lane_handlers.at(SessionLane::Execute).mode, TaskHandlerMode::External);
  EXPECT_EQ(q.lane_handlers.at(SessionLane::Execute).timeout_ms, 5000u);
  EXPECT_EQ(q.lane_handlers.at(SessionLane::Query).mode, TaskHandlerMode::Hybrid);
  EXPECT_TRUE(q.enable_dlq && q.enable_metrics && q.enable_alerts);
  EXPECT_EQ(q.dlq_max_size, 50u);
  EXPECT_EQ(q.default_timeout_ms, 30000u);
  EXPECT_EQ(q.storage_path, "/var/queue");
  ASSERT_TRUE(q.retry_policy);
  EXPECT_EQ(q.retry_policy->strategy, "exponential");
  // The block leaves out max_retries and initial_delay_ms, so 3 and 100 are defaults standing
  // beside the written 250.
  EXPECT_EQ(q.retry_policy->max_retries, 3u);
  EXPECT_EQ(q.retry_policy->initial_delay_ms, 100u);
  EXPECT_EQ(q.retry_policy->fixed_delay_ms, 250u);
  EXPECT_EQ(q.rate_limit->limit_type, "per_second");
  EXPECT_EQ(q.rate_limit->max_operations, 10u);
  EXPECT_EQ(q.priority_boost->strategy, "deadline");
  EXPECT_EQ(q.priority_boost->deadline_ms, 900u);
  EXPECT_EQ(q.pressure_threshold, 40u);
  EXPECT_EQ(q.lane_timeouts.at(SessionLane::Generate), 120000u);

  // The written form mixes two spellings: the record's own keys are camelCase, such as
  // `laneHandlers`, but a handler's timeout is written as `timeout_ms`. The delay of 250 must
  // survive being read back, which shows that writer and reader agree on the nested key.
  OrderedJson written;
  to_json(written, q);
  EXPECT_EQ(written["laneHandlers"]["Execute"], OrderedJson::parse(R"({"mode": "External", "timeout_ms": 5000})"));
  EXPECT_EQ(written["laneTimeouts"], OrderedJson::parse(R"({"Generate": 120000})"));
  EXPECT_EQ(session_queue_config_from_json(JsonNode::from_value(to_sorted(written))).retry_policy->fixed_delay_ms,
            250u);
}

// `Execute` has no underscore, so the conversion of block names leaves it alone and it still
// matches the lane.
TEST(QueueSection, LaneHandlersWrittenAsNestedBlocksReadTheirTimeout) {
  // Nested blocks turn `timeout_ms` into "timeoutMs"; the handler reads both.
  CodeConfig config = CodeConfig::from_hcl(R"(
queue {
  lane_handlers {
    Execute {
      mode = "External"
      timeout_ms = 7000
    }
  }
}
)");
  EXPECT_EQ(config.queue->lane_handlers.at(SessionLane::Execute).timeout_ms, 7000u);
}

TEST(QueueSection, RefusesMalformedSettings) {
  struct Case {
    std::string hcl;
    std::string error;
  };
  // Lane and mode names are matched in exact case, so `execute` and `internal` are unknown. A
  // handler takes `timeout_ms` and `timeoutMs` as one field, hence giving both is a duplicate. The
  // rate limit reports its missing key in camelCase, as `limitType`, while a handler reports
  // `timeout_ms`.
  const std::vector<Case> cases = {
      {"queue {\n lane_handlers = { execute = { mode = \"Internal\", timeout_ms = 1 } }\n}",
       "unknown variant `execute`, expected one of `Control`, `Query`, `Execute`, `Generate`"},
      {"queue {\n lane_timeouts = { control = 1 }\n}",
       "unknown variant `control`, expected one of `Control`, `Query`, `Execute`, `Generate`"},
      {"queue {\n lane_handlers = { Execute = { mode = \"internal\", timeout_ms = 1 } }\n}",
       "unknown variant `internal`, expected one of `Internal`, `External`, `Hybrid`"},
      {"queue {\n lane_handlers = { Execute = { mode = \"Internal\" } }\n}", "missing field `timeout_ms`"},
      {"queue {\n lane_handlers = { Execute = { timeout_ms = 1 } }\n}", "missing field `mode`"},
      {"queue {\n lane_handlers = { Execute = { mode = \"Internal\", timeout_ms = 1, timeoutMs = 2 } }\n}",
       "duplicate field `timeout_ms`"},
      {"queue {\n retry_policy {\n max_retries = 1\n }\n}", "missing field `strategy`"},
      {"queue {\n rate_limit {}\n}", "missing field `limitType`"},
      {"queue {\n priority_boost {}\n}", "missing field `strategy`"},
      {"queue {\n enable_dlq = null\n}", "invalid type: null, expected a boolean"},
      {"queue {\n storage_path = 1\n}", "invalid type: integer `1`, expected path string"},
  };
  for (const auto& c : cases) EXPECT_EQ(hcl_error(c.hcl), kDeserialize + c.error) << c.hcl;

  // Null for an optional value leaves it unset.
  EXPECT_FALSE(CodeConfig::from_hcl("queue {\n default_timeout_ms = null\n}").queue->default_timeout_ms);
}

TEST(QueueSection, ObjectKeysThatAreNotCamelCaseAreIgnored) {
  // Keys of an object expression stay as written; the record knows only "laneHandlers".
  CodeConfig config =
      CodeConfig::from_hcl("queue = { lane_handlers = { Execute = { mode = \"External\", timeout_ms = 1 } } }\n");
  // The unknown key raises no error; the handler written under it is dropped and the map stays
  // empty.
  EXPECT_TRUE(config.queue->lane_handlers.empty());
  CodeConfig camel =
      CodeConfig::from_hcl("queue = { laneHandlers = { Execute = { mode = \"External\", timeout_ms = 1 } } }\n");
  EXPECT_EQ(camel.queue->lane_handlers.at(SessionLane::Execute).mode, TaskHandlerMode::External);
}

// The integers run from 1 to 16 without a repeat, so two keys swapped between writer and reader
// show up as well as a lost one.
TEST(SectionRecords, WriteTheKeysTheyAreReadFrom) {
  // Every setting away from its default, so a misspelt key shows as a lost value.
  CodeConfig config = CodeConfig::from_hcl(R"(
memory {
  max_short_term = 1
  max_working = 2
  prune_interval_secs = 3
  relevance {
    decay_days = 4
    importance_weight = 0.25
    recency_weight = 0.5
  }
  prune_policy {
    max_age_days = 5
    min_importance_to_keep = 0.75
    max_items = 6
  }
}
search {
  timeout = 7
  health {
    max_failures = 8
    suspend_seconds = 9
  }
  engine = { brave = { enabled = false, weight = 0.5, timeout = 10 } }
}
agentic_search {
  enabled = false
  default_mode = "deep"
  max_results = 11
  context_lines = 12
}
agentic_parse {
  enabled = false
  default_strategy = "full"
  max_chars = 13
}
default_parser {
  enabled = false
  max_file_size_mb = 14
  ocr {
    enabled = false
    model = "ocr-model"
    prompt = "read"
    max_images = 15
    dpi = 16
  }
}
)");
  // Takes one record through its writer and back. The reader is passed as a function, so the same
  // steps serve each section; to_sorted() converts the ordered JSON before a JsonNode is made from
  // it.
  auto round_trip = [](const auto& record, auto read) {
    OrderedJson written;
    to_json(written, record);
    return read(JsonNode::from_value(to_sorted(written)));
  };
  const MemoryConfig memory = round_trip(*config.memory, memory_config_from_json);
  EXPECT_EQ(memory.max_short_term, 1u);
  EXPECT_EQ(memory.max_working, 2u);
  EXPECT_EQ(memory.prune_interval_secs, 3u);
  // The fractions 0.25, 0.5 and 0.75 have exact binary forms, so passing through float and JSON
  // cannot round them.
  EXPECT_FLOAT_EQ(memory.relevance.decay_days, 4);
  EXPECT_FLOAT_EQ(memory.relevance.importance_weight, 0.25);
  EXPECT_FLOAT_EQ(memory.relevance.recency_weight, 0.5);
  EXPECT_EQ(memory.prune_policy->max_age_days, 5u);
  EXPECT_FLOAT_EQ(memory.prune_policy->min_importance_to_keep, 0.75);
  EXPECT_EQ(memory.prune_policy->max_items, 6u);

  const SearchConfig search = round_trip(*config.search, search_config_from_json);
  EXPECT_EQ(search.timeout, 7u);
  EXPECT_EQ(search.health->max_failures, 8u);
  EXPECT_EQ(search.health->suspend_seconds, 9u);
  EXPECT_FALSE(search.engine.at("brave").enabled);
  EXPECT_DOUBLE_EQ(search.engine.at("brave").weight, 0.5);
  EXPECT_EQ(search.engine.at("brave").timeout, 10u);

  const AgenticSearchConfig agentic = round_trip(*config.agentic_search, agentic_search_config_from_json);
  EXPECT_FALSE(agentic.enabled);
  EXPECT_EQ(agentic.default_mode, "deep");
  EXPECT_EQ(agentic.max_results, 11u);
  EXPECT_EQ(agentic.context_lines, 12u);

  const AgenticParseConfig parse = round_trip(*config.agentic_parse, agentic_parse_config_from_json);
  EXPECT_FALSE(parse.enabled);
  EXPECT_EQ(parse.default_strategy, "full");
  EXPECT_EQ(parse.max_chars, 13u);

  // `model` and `prompt` are optional strings without a default, so losing either key would leave
  // it unset and fail its comparison.
  const DefaultParserConfig parser = round_trip(*config.default_parser, default_parser_config_from_json);
  EXPECT_FALSE(parser.enabled);
  EXPECT_EQ(parser.max_file_size_mb, 14u);
  EXPECT_FALSE(parser.ocr->enabled);
  EXPECT_EQ(parser.ocr->model, "ocr-model");
  EXPECT_EQ(parser.ocr->prompt, "read");
  EXPECT_EQ(parser.ocr->max_images, 15u);
  EXPECT_EQ(parser.ocr->dpi, 16u);
}

}  // namespace
}  // namespace uruz
