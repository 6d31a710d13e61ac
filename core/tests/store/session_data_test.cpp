// Reading and writing the session file: which keys a reader requires, which it
// fills in, what it refuses, and what the writer leaves out.
#include "store/session_data.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error.hpp"

namespace uruz {
namespace {

// The smallest file the reader accepts: every required key, nothing else.
Json minimal_file() {
  // Each call parses this text again, so a case that edits its copy cannot affect the next one.
  // The values are used further down: several cases reuse the message content, and the two tool
  // names are expected back in the same order.
  return Json::parse(R"({
    "id": "s1",
    "config": {"name": "", "workspace": "/w", "max_context_length": 200000, "auto_compact": false},
    "state": "Active",
    "messages": [{"role": "user", "content": [{"type": "text", "text": "hi"}]}],
    "context_usage": {"used_tokens": 1, "max_tokens": 200000, "percent": 0.5, "turns": 2},
    "total_usage": {"prompt_tokens": 1, "completion_tokens": 2, "total_tokens": 3},
    "tool_names": ["read", "bash"],
    "thinking_enabled": false,
    "created_at": 1,
    "updated_at": 2
  })");
}

// All four keys are given here. The array form of a task below stops after the first three values
// and is still read.
Json a_task() { return Json{{"id", "t1"}, {"content", "write it"}, {"status", "pending"}, {"priority", "high"}}; }

// The reader's message for `file`, or "" when it reads.
std::string read_failure(const std::string& file) {
  // Only JsonReadError is turned into text. Any other exception leaves this function and fails the
  // test that called it.
  try {
    // The record is dropped, because these checks only ask whether the text can be read. Tests
    // that look at the values call the reader themselves.
    session_data_from_text(file);
  } catch (const JsonReadError& error) {
    return error.message();
  }
  return "";
}

// A change of the minimal file and the start of the reader's message for it.
struct FileChange {
  // Printed beside a failed expectation, since all cases of a table share one loop and the line
  // number alone would not tell them apart.
  std::string name;
  // Edits the parsed file in place, and may replace it altogether, as the case that turns the
  // whole file into an array does.
  std::function<void(Json&)> change;
  std::string failure;  // "" when the file reads
};

// Applies each change to its own minimal file and passes the result through dump(), so the reader
// starts from text as it would with a real file. Expectations here are not fatal: one failing case
// does not hide those after it.
void expect_read_failures(const std::vector<FileChange>& cases) {
  for (const auto& c : cases) {
    Json file = minimal_file();
    c.change(file);
    const std::string got = read_failure(file.dump());
    // The empty string needs its own branch: every string starts with "", so the prefix check
    // below would accept any error for a file that ought to read.
    if (c.failure.empty()) {
      EXPECT_EQ(got, "") << c.name;
    } else {
      EXPECT_TRUE(got.starts_with(c.failure)) << c.name << ": " << got;
    }
  }
}

TEST(SessionFileReader, RequiresDefaultsAndRefusesAsTheFormatSays) {
  // The limits are taken at their edge: 4294967296 is 2^32, one more than an unsigned 32-bit
  // number can hold, and -1 is the nearest value below an unsigned range. Expected messages are
  // prefixes, so whatever follows them is not pinned.
  const std::vector<FileChange> cases = {
      {"minimal", [](Json&) {}, ""},
      {"missing tool_names", [](Json& f) { f.erase("tool_names"); }, "missing field `tool_names`"},
      {"missing thinking_enabled", [](Json& f) { f.erase("thinking_enabled"); }, "missing field `thinking_enabled`"},
      {"missing created_at", [](Json& f) { f.erase("created_at"); }, "missing field `created_at`"},
      {"missing config auto_compact", [](Json& f) { f["config"].erase("auto_compact"); },
       "missing field `auto_compact`"},
      {"missing context_usage turns", [](Json& f) { f["context_usage"].erase("turns"); }, "missing field `turns`"},
      {"missing llm_config model",
       [](Json& f) {
         // The minimal file has no llm_config at all and reads. Once the object is present,
         // though, its model is required.
         f["llm_config"] = {{"provider", "openai"}};
       },
       "missing field `model`"},
      {"tasks and todos",
       [](Json& f) {
         // Both keys feed the same member, so having the two together is refused even though this
         // list is empty: presence counts, not content.
         f["tasks"] = Json::array();
         f["todos"] = Json::array({a_task()});
       },
       "duplicate field `tasks`"},
      {"lower-case state", [](Json& f) { f["state"] = "active"; }, "unknown variant `active`"},
      {"negative tokens", [](Json& f) { f["context_usage"]["used_tokens"] = -1; }, "invalid value: integer `-1`"},
      {"max_context_length beyond 32 bits", [](Json& f) { f["config"]["max_context_length"] = 4294967296; },
       "invalid value: integer `4294967296`"},
      {"a number as the id", [](Json& f) { f["id"] = 5; }, "invalid type: integer `5`, expected a string"},
      {"unknown keys at every level",
       [](Json& f) {
         // The extra values are an object, a number, a string and a null, which shows that an
         // unknown key is skipped whatever its value is.
         f["extra"] = {{"deep", true}};
         f["config"]["extra"] = 1;
         f["context_usage"]["extra"] = "x";
         f["llm_config"] = {{"provider", "openai"}, {"model", "m"}, {"extra", nullptr}};
       },
       ""},
  };
  expect_read_failures(cases);
}

// The file's own records are objects; one given as the array of its values is a
// value of the wrong type.
TEST(SessionFileReader, RefusesItsOwnRecordsGivenAsArrays) {
  const std::vector<FileChange> cases = {
      {"the file",
       [](Json& f) {
         // The members are copied into the new array before f is overwritten. They are the valid
         // values of the minimal file, so the outer shape is what gets refused.
         f = Json::array({f["id"], f["config"], f["state"], f["messages"], f["context_usage"], f["total_usage"], 0.0,
                          nullptr, Json::array(), f["tool_names"], false, nullptr, 1, 2, nullptr, Json::array(),
                          nullptr});
       },
       "invalid type: sequence, expected struct SessionData"},
      {"config",
       [](Json& f) {
         f["config"] =
             Json::array({"", "/w", nullptr, 200000, false, 0.8, "file", nullptr, nullptr, nullptr, nullptr, nullptr});
       },
       "invalid type: sequence, expected struct SessionConfig"},
      {"context_usage",
       [](Json& f) {
         // These are the same four values the minimal file holds under their keys, so nothing but
         // the missing keys can cause the failure.
         f["context_usage"] = Json::array({1, 200000, 0.5, 2});
       },
       "invalid type: sequence, expected struct ContextUsage"},
      {"llm_config",
       [](Json& f) {
         f["llm_config"] = Json::array({"openai", "m", nullptr, nullptr});
       },
       "invalid type: sequence, expected struct LlmConfigData"},
  };
  expect_read_failures(cases);
}

// The records of other parts keep the forms their own readers take, the array of
// their values included; a value of the wrong type inside one still fails.
TEST(SessionFileReader, ReadsEmbeddedRecordsInTheirOwnForms) {
  const std::vector<FileChange> cases = {
      {"total_usage",
       [](Json& f) {
         // The first three numbers match the keyed form: prompt, completion and total tokens. The
         // nulls stand for optional counts.
         f["total_usage"] = Json::array({1, 2, 3, nullptr, nullptr});
       },
       ""},
      {"a message",
       [](Json& f) {
         // The role comes first, then the content list, which is still made of keyed blocks here.
         // Array and keyed forms can thus be mixed in one message.
         f["messages"] = Json::array({Json::array({"user", f["messages"][0]["content"]})});
       },
       ""},
      {"a content block",
       [](Json& f) {
         f["messages"][0]["content"] = Json::array({Json::array({"text", "hi"})});
       },
       ""},
      {"a tool result item",
       [](Json& f) {
         // Arrays at each level: the list of blocks, the tool_result block with its tag first, the
         // list inside it, and the text item in that list.
         f["messages"][0]["content"] =
             Json::array({Json::array({"tool_result", "c1", Json::array({Json::array({"text", "out"})}), nullptr})});
       },
       ""},
      {"security_config",
       [](Json& f) {
         f["config"]["security_config"] = Json::array(
             {true, Json::array(), "Remove", Json::array(), Json::array(), Json::array({true, true, true, true})});
       },
       ""},
      {"queue_config", [](Json& f) { f["config"]["queue_config"] = Json::array({1}); }, ""},
      {"a cost record",
       [](Json& f) {
         f["cost_records"] = Json::array({Json::array({"m", "p", 1, 2, 3, nullptr, "2024-01-01T00:00:00Z", nullptr})});
       },
       ""},
      {"a task",
       [](Json& f) {
         // The order is id, content, status, as in a_task(). The priority is left off the end, so
         // a short array is accepted when an optional value is missing.
         f["tasks"] = Json::array({Json::array({"t1", "write it", "pending"})});
       },
       ""},
      {"a wrong type in total_usage",
       [](Json& f) {
         // A string of digits is not converted to a number: "1" fails where 1 was read above.
         f["total_usage"] = Json::array({"1", 2, 3, nullptr, nullptr});
       },
       "invalid type: string \"1\", expected u64"},
      {"a wrong type in a message",
       [](Json& f) {
         // In this form the content has to be a list of blocks; a bare string is refused. The
         // expected text stops before the reader says what it wanted.
         f["messages"] = Json::array({Json::array({"user", "hi"})});
       },
       "invalid type: string \"hi\""},
      {"a wrong type in a content block",
       [](Json& f) {
         f["messages"][0]["content"] = Json::array({Json::array({"text", 5})});
       },
       "invalid type: integer `5`, expected a string"},
      {"a wrong type in security_config",
       [](Json& f) {
         // Only the first value differs from the accepted array above, "yes" in place of true.
         f["config"]["security_config"] = Json::array(
             {"yes", Json::array(), "Remove", Json::array(), Json::array(), Json::array({true, true, true, true})});
       },
       "invalid type: string \"yes\", expected a boolean"},
      {"a misspelt key is no field of the queue_config, and skipped",
       [](Json& f) {
         // Read this with the next case: the value "lots" is equally wrong in both. Under this
         // spelling the key is unknown and its value is never checked; under queryMaxConcurrency
         // it is read and refused.
         f["config"]["queue_config"] = {{"query_max_concurrency", "lots"}};
       },
       ""},
      {"a value of the wrong type in the queue_config",
       [](Json& f) {
         f["config"]["queue_config"] = {{"queryMaxConcurrency", "lots"}};
       },
       "invalid type: string \"lots\", expected usize"},
  };
  expect_read_failures(cases);

  // The table shows only that the array forms are accepted. This part checks that each value lands
  // in the right member.
  Json file = minimal_file();
  file["messages"] = Json::array({Json::array({"user", Json::array({Json::array({"text", "hi"})})})});
  // Position decides the member: the third value, 3, becomes total_tokens and the fifth, 7,
  // becomes cache_write_tokens, with a null between them for an absent count.
  file["total_usage"] = Json::array({1, 2, 3, nullptr, 7});
  SessionData data = session_data_from_text(file.dump());
  ASSERT_EQ(data.messages.size(), 1u);
  EXPECT_EQ(data.messages[0].role, "user");
  EXPECT_EQ(data.messages[0].text(), "hi");
  EXPECT_EQ(data.total_usage.total_tokens, 3u);
  EXPECT_EQ(data.total_usage.cache_write_tokens, 7u);
}

TEST(SessionFileReader, FillsDefaultsAndKeepsOnlyKnownFieldsWhenWrittenBack) {
  Json file = minimal_file();
  // The same key is planted at two levels so that one search of the written text can show that
  // neither was carried along.
  file["extra"] = 1;
  file["config"]["extra"] = 2;
  SessionData data = session_data_from_text(file.dump());
  EXPECT_EQ(data.total_cost, 0.0);
  EXPECT_TRUE(data.cost_records.empty());
  EXPECT_TRUE(data.tasks.empty());
  EXPECT_FALSE(data.model_name || data.thinking_budget || data.llm_config || data.parent_id);
  // The threshold is compared as a float, since 0.8 has no exact binary form.
  EXPECT_FLOAT_EQ(data.config.auto_compact_threshold, 0.8f);
  EXPECT_EQ(data.config.storage_type, StorageBackend::File);
  EXPECT_FALSE(data.config.planning_enabled || data.config.goal_tracking || data.config.system_prompt);
  EXPECT_EQ(data.tool_names, (std::vector<std::string>{"read", "bash"}));
  const std::string written = session_data_to_text(data);
  EXPECT_EQ(written.find("extra"), std::string::npos);
  // Absent optional members: left out, except the three written as null.
  for (const char* key : {"\"model_name\"", "\"llm_config\"", "\"parent_id\"", "\"queue_config\""})
    EXPECT_EQ(written.find(key), std::string::npos) << key;
  // These strings pin the layout too: a space after the colon, 0.0 rather than 0, and 0.8 rather
  // than the 0.8000000119 that the float gives when widened to a double.
  for (const char* line : {"\"system_prompt\": null,", "\"thinking_budget\": null,", "\"total_cost\": 0.0,",
                           "\"auto_compact_threshold\": 0.8,"})
    EXPECT_NE(written.find(line), std::string::npos) << line;
}

TEST(SessionFileReader, ReadsTodosAsTasksAndNegativeTimesAndNeverWritesTheApiKey) {
  Json file = minimal_file();
  // Alone, the older-looking key is accepted and fills data.tasks; it fails only next to `tasks`.
  file["todos"] = Json::array({a_task()});
  // Times are signed, unlike used_tokens, where a negative number is refused.
  file["created_at"] = -86400;
  file["state"] = "Paused";
  file["llm_config"] = {{"provider", "openai"}, {"model", "gpt-4o"}, {"base_url", nullptr}, {"api_key", "sk-secret"}};
  SessionData data = session_data_from_text(file.dump());
  ASSERT_EQ(data.tasks.size(), 1u);
  EXPECT_EQ(data.tasks[0].content, "write it");
  EXPECT_EQ(data.created_at, -86400);
  EXPECT_EQ(data.state, SessionState::Paused);
  ASSERT_TRUE(data.llm_config);
  EXPECT_EQ(data.llm_config->api_key, "sk-secret");

  // The key was read into memory just above, so its absence from this text is the writer's doing
  // and not the reader's.
  const std::string written = session_data_to_text(data);
  EXPECT_NE(written.find("\"created_at\": -86400,"), std::string::npos);
  EXPECT_EQ(written.find("todos"), std::string::npos);
  EXPECT_EQ(written.find("sk-secret"), std::string::npos);
  SessionData again = session_data_from_text(written);
  EXPECT_EQ(again.tasks.size(), 1u);
  EXPECT_EQ(again.created_at, -86400);
  ASSERT_TRUE(again.llm_config);
  EXPECT_FALSE(again.llm_config->api_key);
  EXPECT_EQ(again.llm_config->model, "gpt-4o");
}

}  // namespace
}  // namespace uruz
