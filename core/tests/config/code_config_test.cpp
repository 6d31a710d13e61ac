/*
 * Checks how configuration text becomes a CodeConfig record, coming from an HCL string, from an
 * HCL or JSON file, or straight from a JSON node. Most tests are tables of input and exact result,
 * error wording included, so a changed message breaks them. Two helpers turn a thrown CodeError
 * into its text and a successful read into an empty string, which lets a table compare plain
 * strings. File tests write their inputs into a temporary directory that goes away with the test.
 * Environment variables are shared by the whole process, so tests set or unset the ones they rely
 * on before reading.
 */
#include "config/code_config.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error.hpp"
#include "json/json_node.hpp"

namespace uruz {
namespace {

// The display text of the error `from_hcl` throws, or "" when it reads.
std::string hcl_error(const std::string& text) {
  try {
    CodeConfig::from_hcl(text);
  } catch (const CodeError& error) {
    // Checks the kind for each failing text that passes through here; EXPECT rather than ASSERT
    // lets the function go on and return the text to compare.
    EXPECT_EQ(error.kind(), CodeError::Kind::Config);
    return error.what();
  }
  return "";
}

// Owns a fresh directory for one test and deletes it with its contents on destruction, so it must
// outlive any use of the paths it hands out.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer; that is why
    // the pattern is a non-const string passed through data().
    std::string pattern = (std::filesystem::temp_directory_path() / "uruz-config-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string write(const std::string& name, const std::string& text) const {
    auto file = path_ / name;
    // The unnamed stream closes at the end of this statement, so the bytes are written out before
    // the path is returned. Binary mode keeps line ends and odd bytes as given.
    std::ofstream(file, std::ios::binary) << text;
    return file.string();
  }
  std::filesystem::path path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Nothing is required at the top level. Optional settings stay empty instead of becoming zero, so
// a caller can tell an unset max_tool_rounds from one set to 0.
TEST(CodeConfig, EmptyTextGivesEveryDefault) {
  CodeConfig config = CodeConfig::from_hcl("");
  EXPECT_FALSE(config.default_model);
  EXPECT_TRUE(config.providers.empty());
  EXPECT_EQ(config.storage_backend, StorageBackend::File);
  EXPECT_FALSE(config.sessions_dir);
  EXPECT_FALSE(config.storage_url);
  EXPECT_TRUE(config.skill_dirs.empty());
  EXPECT_TRUE(config.agent_dirs.empty());
  EXPECT_FALSE(config.max_tool_rounds);
  EXPECT_FALSE(config.thinking_budget);
  EXPECT_FALSE(config.memory);
  EXPECT_FALSE(config.queue);
  EXPECT_FALSE(config.search);
  EXPECT_FALSE(config.agentic_search);
  EXPECT_FALSE(config.agentic_parse);
  EXPECT_FALSE(config.default_parser);
  EXPECT_TRUE(config.mcp_servers.empty());
}

TEST(CodeConfig, ReadsAFullConfiguration) {
  // Must come before the read, because env() in the text is resolved during from_hcl. The final 1
  // overwrites a value already in the environment.
  setenv("URUZ_TEST_CFG_KEY", "sk-env", 1);
  // The text holds an unknown key at the top and another inside the model; the read has to succeed
  // regardless, which shows that unknown keys are skipped at both levels.
  CodeConfig config = CodeConfig::from_hcl(R"(
default_model = "openai/gpt-4o"
storage_backend = "memory"
sessions_dir = "/tmp/sessions"
storage_url = "s3://bucket"
skill_dirs = ["./skills", "/opt/skills"]
agent_dirs = ["./agents"]
max_tool_rounds = 30
thinking_budget = 2048
unknown_key = "ignored"

providers "openai" {
  name = "openai"
  api_key = env("URUZ_TEST_CFG_KEY")
  base_url = "https://api.example.test/v1"
  models {
    id = "gpt-4o"
    name = "GPT-4o"
    family = "gpt"
    attachment = true
    reasoning = true
    tool_call = false
    temperature = false
    release_date = "2024-05-13"
    modalities {
      input = ["text", "image"]
      output = ["text"]
    }
    cost {
      input = 2.5
      output = 10
      cache_read = 1.25
    }
    limit {
      context = 128000
      output = 16384
    }
    unknown_inner = 1
  }
}

mcp_servers {
  name = "files"
  transport = "stdio"
  command = "mcp-files"
  args = ["--root", "."]
}
)");
  EXPECT_EQ(config.default_model, "openai/gpt-4o");
  EXPECT_EQ(config.storage_backend, StorageBackend::Memory);
  EXPECT_EQ(config.sessions_dir, "/tmp/sessions");
  EXPECT_EQ(config.storage_url, "s3://bucket");
  EXPECT_EQ(config.skill_dirs, (std::vector<std::string>{"./skills", "/opt/skills"}));
  EXPECT_EQ(config.agent_dirs, (std::vector<std::string>{"./agents"}));
  EXPECT_EQ(config.max_tool_rounds, 30u);
  EXPECT_EQ(config.thinking_budget, 2048u);
  // ASSERT leaves the test when the size is wrong, so the indexing below cannot run past the end.
  // The references taken from here on point into config.
  ASSERT_EQ(config.providers.size(), 1u);
  const ProviderConfig& p = config.providers[0];
  EXPECT_EQ(p.name, "openai");
  EXPECT_EQ(p.api_key, "sk-env");
  EXPECT_EQ(p.base_url, "https://api.example.test/v1");
  ASSERT_EQ(p.models.size(), 1u);
  const ModelConfig& m = p.models[0];
  EXPECT_EQ(m.id, "gpt-4o");
  EXPECT_EQ(m.name, "GPT-4o");
  EXPECT_EQ(m.family, "gpt");
  EXPECT_TRUE(m.attachment);
  EXPECT_TRUE(m.reasoning);
  // This and temperature default to true, so the text sets them to false to prove that the values
  // were read.
  EXPECT_FALSE(m.tool_call);
  EXPECT_FALSE(m.temperature);
  EXPECT_EQ(m.release_date, "2024-05-13");
  EXPECT_EQ(m.modalities.input, (std::vector<std::string>{"text", "image"}));
  EXPECT_EQ(m.modalities.output, (std::vector<std::string>{"text"}));
  EXPECT_DOUBLE_EQ(m.cost.input, 2.5);
  // The text has the integer 10 here, so a whole number must be accepted for a floating-point
  // price.
  EXPECT_DOUBLE_EQ(m.cost.output, 10);
  EXPECT_DOUBLE_EQ(m.cost.cache_read, 1.25);
  // The cost block leaves this key out: a block that is present still gets defaults for its
  // missing keys.
  EXPECT_DOUBLE_EQ(m.cost.cache_write, 0);
  EXPECT_EQ(m.limit.context, 128000u);
  EXPECT_EQ(m.limit.output, 16384u);
  ASSERT_EQ(config.mcp_servers.size(), 1u);
  EXPECT_EQ(config.mcp_servers[0].name, "files");
}

// Gives only the two required keys, the provider's name and the model's id, so the remaining
// values show the defaults. Tool calls and temperature are on unless switched off; the other flags
// are off.
TEST(CodeConfig, ModelDefaultsApplyPerKey) {
  CodeConfig config = CodeConfig::from_hcl("providers {\n name = \"p\"\n models {\n id = \"m\"\n }\n}");
  const ModelConfig& m = config.providers.at(0).models.at(0);
  EXPECT_EQ(m.name, "");
  EXPECT_EQ(m.family, "");
  EXPECT_FALSE(m.api_key);
  EXPECT_FALSE(m.base_url);
  EXPECT_FALSE(m.attachment);
  EXPECT_FALSE(m.reasoning);
  EXPECT_TRUE(m.tool_call);
  EXPECT_TRUE(m.temperature);
  EXPECT_FALSE(m.release_date);
  EXPECT_TRUE(m.modalities.input.empty() && m.modalities.output.empty());
  // One sum covers the four prices, and the next one both limits.
  EXPECT_EQ(m.cost.input + m.cost.output + m.cost.cache_read + m.cost.cache_write, 0);
  EXPECT_EQ(m.limit.context + m.limit.output, 0u);
}

TEST(CodeConfig, ReportsTheReadersMessagesUnderTheDeserializeText) {
  // The case that reads name from this variable needs env() to yield null, which a required string
  // refuses.
  unsetenv("URUZ_TEST_CFG_UNSET");
  struct Case {
    std::string hcl;
    std::string error;
  };
  const std::string p = "Config error: Failed to deserialize HCL config: ";
  // Numbers fail in two ways: -1 is an integer of the wrong value, while 3.0 is the wrong type
  // although it is whole. 18446744073709551615 is above the signed 64-bit maximum, so it arrives
  // as a floating-point number and is refused as one. 5000000000 is above 4294967295, the largest
  // u32. In the lists, position decides the field: the sixth value of a model is its attachment
  // flag, so a 1 there is reported as not being a boolean.
  const std::vector<Case> cases = {
      {"providers {\n api_key = \"k\"\n}", p + "missing field `name`"},
      {"providers {\n name = \"p\"\n models {\n name = \"x\"\n }\n}", p + "missing field `id`"},
      {"providers {\n name = env(\"URUZ_TEST_CFG_UNSET\")\n}", p + "invalid type: null, expected a string"},
      {"providers = \"text\"\nproviders {\n name = \"b\"\n}", p + "invalid type: string \"text\", expected a sequence"},
      {"storage_backend = \"File\"", p + "unknown variant `File`, expected one of `memory`, `file`, `custom`"},
      {"storage_backend = 1", p + "invalid type: integer `1`, expected enum StorageBackend"},
      {"max_tool_rounds = -1", p + "invalid value: integer `-1`, expected usize"},
      {"max_tool_rounds = 3.0", p + "invalid type: floating point `3.0`, expected usize"},
      {"max_tool_rounds = 18446744073709551615",
       p + "invalid type: floating point `18446744073709552000.0`, expected usize"},
      {"max_tool_rounds = \"3\"", p + "invalid type: string \"3\", expected usize"},
      {"default_model = true", p + "invalid type: boolean `true`, expected a string"},
      {"sessions_dir = 5", p + "invalid type: integer `5`, expected path string"},
      {"providers = [[]]", p + "invalid length 0, expected struct ProviderConfig with 4 elements"},
      {"providers = [[\"p\", null, null, [], 1]]", p + "invalid length 5, expected fewer elements in array"},
      {"providers = [{ name = \"p\", models = [[\"id\", \"n\", \"f\", null, null, 1]] }]",
       p + "invalid type: integer `1`, expected a boolean"},
      {"providers {\n name = \"p\"\n models {\n id = \"m\"\n limit {\n output = 5000000000\n }\n }\n}",
       p + "invalid value: integer `5000000000`, expected u32"},
      {"mcp_servers {\n name = \"x\"\n}", p + "missing field `transport`"},
  };
  // The streamed source text identifies the failing row, since the loop reports the same line for
  // all of them.
  for (const auto& c : cases) EXPECT_EQ(hcl_error(c.hcl), c.error) << c.hcl;
}

// A provider list is read in the order name, key, base URL, models. Trailing values may be left
// out, as in the first provider, and null skips one in the middle, as in the second. The model
// list holds just its id, and the missing rest takes the same defaults as in the keyed form,
// tool_call being true.
TEST(CodeConfig, NestedRecordsMayBeListsOfTheirValues) {
  CodeConfig config = CodeConfig::from_hcl(R"(providers = [["p", "key"], ["q", null, "http://u", [["m1"]]]])");
  ASSERT_EQ(config.providers.size(), 2u);
  EXPECT_EQ(config.providers[0].name, "p");
  EXPECT_EQ(config.providers[0].api_key, "key");
  EXPECT_FALSE(config.providers[0].base_url);
  EXPECT_EQ(config.providers[1].base_url, "http://u");
  ASSERT_EQ(config.providers[1].models.size(), 1u);
  EXPECT_EQ(config.providers[1].models[0].id, "m1");
  EXPECT_TRUE(config.providers[1].models[0].tool_call);
}

TEST(CodeConfig, AcceptsSnakeCaseAliasesAtTheTopOnlyAndRefusesBoth) {
  // Goes around the HCL conversion, which would rename snake_case keys to camelCase before the
  // record reader saw them. Errors therefore arrive as JsonReadError, without the "Config error"
  // prefix.
  auto read = [](const std::string& json) { return code_config_from_json(JsonNode::from_value(Json::parse(json))); };
  CodeConfig config = read(
      R"({"default_model": "a/b", "max_tool_rounds": 3, "skill_dirs": ["s"], "agent_dirs": ["g"],
          "thinking_budget": 9, "agentic_search": {}, "agentic_parse": {}, "default_parser": {}, "mcp_servers": []})");
  EXPECT_EQ(config.default_model, "a/b");
  EXPECT_EQ(config.max_tool_rounds, 3u);
  EXPECT_EQ(config.skill_dirs, std::vector<std::string>{"s"});
  EXPECT_EQ(config.agent_dirs, std::vector<std::string>{"g"});
  EXPECT_EQ(config.thinking_budget, 9u);
  EXPECT_TRUE(config.agentic_search && config.agentic_parse && config.default_parser);

  // Nested records know only their camelCase keys.
  EXPECT_FALSE(read(R"({"providers": [{"name": "p", "api_key": "ignored"}]})").providers.at(0).api_key);

  // Giving both spellings is an error even when the values agree, as in the first row. The message
  // names the camelCase key whichever comes first; the last row has the snake_case one in front.
  for (const auto& [json, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"defaultModel": "a/b", "default_model": "a/b"})", "duplicate field `defaultModel`"},
           {R"({"maxToolRounds": 1, "max_tool_rounds": 2})", "duplicate field `maxToolRounds`"},
           {R"({"mcp_servers": [], "mcpServers": []})", "duplicate field `mcpServers`"},
       }) {
    try {
      read(json);
      // Reached when the read succeeds, which none of these rows may do.
      ADD_FAILURE() << json;
    } catch (const JsonReadError& e) {
      EXPECT_EQ(e.what(), error) << json;
    }
  }
}

TEST(StorageBackend, ReadsNamesAndSingleKeyObjects) {
  struct Case {
    std::string json;
    // Empty for rows that must fail; the error text is then the expected result.
    std::optional<StorageBackend> want;
    std::string error;
  };
  // An object with a single key stands for the variant of that name, and its value must be null.
  // Names are matched by case, so "Memory" is unknown, and two keys are refused even when both are
  // valid names.
  const std::vector<Case> cases = {
      {R"("memory")", StorageBackend::Memory, ""},
      {R"("file")", StorageBackend::File, ""},
      {R"("custom")", StorageBackend::Custom, ""},
      {R"({"memory": null})", StorageBackend::Memory, ""},
      {R"("Memory")", std::nullopt, "unknown variant `Memory`, expected one of `memory`, `file`, `custom`"},
      {R"({"disk": null})", std::nullopt, "unknown variant `disk`, expected one of `memory`, `file`, `custom`"},
      {R"({"file": 1})", std::nullopt, "invalid type: integer `1`, expected unit variant"},
      {R"({"file": null, "memory": null})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"([])", std::nullopt, "invalid type: sequence, expected enum StorageBackend"},
  };
  for (const auto& c : cases) {
    try {
      StorageBackend got = storage_backend_from_json(JsonNode::from_value(Json::parse(c.json)));
      // Also catches a row that should have failed but was read: its expected value is nullopt,
      // which equals no backend. In the other direction an unexpected error differs from the empty
      // text in the row.
      EXPECT_EQ(std::optional(got), c.want) << c.json;
    } catch (const JsonReadError& error) {
      EXPECT_EQ(error.what(), c.error) << c.json;
    }
  }
  Json written;
  // Writing uses the lower-case name, the same spelling the reader accepts above.
  to_json(written, StorageBackend::Custom);
  EXPECT_EQ(written, "custom");
}

// The text from_file fails with; empty when it reads the file.
std::string from_file_error(const std::string& path) {
  try {
    CodeConfig::from_file(path);
  } catch (const CodeError& error) {
    return error.what();
  }
  return {};
}

// Failures before parsing say "Failed to read config file"; later ones say "Failed to parse HCL
// config" and wrap the complete inner error, which is why "Config error:" appears twice in those
// texts.
TEST(CodeConfigFromFile, ReportsTheFourFailureTexts) {
  TempDir dir;
  const std::string bad_hcl = dir.write("bad.hcl", "a = [\n");
  const std::string bad_record = dir.write("record.hcl", "providers {\n}\n");
  // The byte E9 is an accented e in Latin-1. In UTF-8 it opens a three-byte sequence, and the
  // quote after it cannot continue one, so the file is not valid text.
  const std::string not_utf8 = dir.write("latin1.hcl", "a = \"\xe9\"\n");
  const std::string missing = (dir.path() / "missing.hcl").string();
  struct Case {
    std::string path;
    std::string error;
  };
  // The second row passes the directory itself as the path, so the read has to fail with the
  // system's own wording for that.
  const std::vector<Case> cases = {
      {missing, "Config error: Failed to read config file " + missing + ": No such file or directory"},
      {dir.path().string(), "Config error: Failed to read config file " + dir.path().string() + ": Is a directory"},
      {not_utf8, "Config error: Failed to read config file " + not_utf8 + ": stream did not contain valid UTF-8"},
      {bad_record, "Config error: Failed to parse HCL config " + bad_record +
                       ": Config error: Failed to deserialize HCL config: missing field `name`"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_file_error(c.path), c.error) << c.path;
  try {
    CodeConfig::from_file(bad_hcl);
    ADD_FAILURE() << bad_hcl;
  } catch (const CodeError& error) {
    // Compares just the fixed start, leaving the parser free to word the details of the unclosed
    // list.
    const std::string prefix =
        "Config error: Failed to parse HCL config " + bad_hcl + ": Config error: Failed to parse HCL: ";
    EXPECT_EQ(std::string(error.what()).substr(0, prefix.size()), prefix) << error.what();
  }
}

TEST(CodeConfigFromFile, RefusesWhatIsNotASmallRegularFileAndPathsHoldingANul) {
  TempDir dir;
  const std::string zero = (dir.path() / "zero.hcl").string();
  // The device never reaches an end, so reading it whole would not finish. The expected text names
  // the link's path but the target's type: the check follows links.
  std::filesystem::create_symlink("/dev/zero", zero);
  const std::string pipe = (dir.path() / "pipe.hcl").string();
  // Opening a pipe for reading normally waits for a writer, and this one has none, so the refusal
  // must come without such a wait or the test hangs.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Sparse: the size is there without the bytes.
  const std::string huge = dir.write("huge.hcl", "");
  // One byte over the limit: 16 * 1024 * 1024 is 16777216, and the file becomes 16777217 bytes
  // long.
  std::filesystem::resize_file(huge, 16 * 1024 * 1024 + 1);
  const std::string good = dir.write("good.hcl", "default_model = \"p/m\"\n");
  // The length 6 covers the NUL and ".json"; without it the string would end at the NUL and come
  // out empty. Cut off at the NUL by a C call, this path would name good.hcl, which exists and
  // reads well, so a wrong file could load unnoticed. The expected message shows the character as
  // a visible \0.
  const std::string cut = good + std::string("\0.json", 6);
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {zero, "Config error: Failed to read config file " + zero + ": not a regular file: a character device"},
      {pipe, "Config error: Failed to read config file " + pipe + ": not a regular file: a named pipe"},
      {huge, "Config error: Failed to read config file " + huge +
                 ": the configuration is larger than 16777216 bytes (16 MiB), the most one may hold"},
      {cut,
       "Config error: Failed to read config file " + good + "\\0.json: the path contains a NUL character (U+0000)"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_file_error(c.path), c.error) << c.path;
  // A path inside a configuration is refused the same way, with its position.
  try {
    CodeConfig::from_hcl("sessions_dir = \"/tmp/s\\u0000x\"\n");
    ADD_FAILURE() << "a NUL in sessions_dir was accepted";
  } catch (const CodeError& error) {
    // Looks for the reason anywhere in the text, so the position reported around it is not fixed
    // here.
    EXPECT_NE(std::string(error.what()).find("a path must not contain a NUL character (U+0000)"), std::string::npos)
        << error.what();
  }
}

// The two files hold the same settings, one with snake_case keys and a block, the other with
// camelCase keys and a list, and both must pass the same checks. The extra max_tool_rounds in the
// JSON shows that top-level aliases work in files as well.
TEST(CodeConfigFromFile, ReadsHclAndJsonFilesIntoTheSameRecord) {
  TempDir dir;
  const std::string hcl =
      dir.write("agent.hcl", "default_model = \"p/m\"\nproviders {\n name = \"p\"\n api_key = \"k\"\n}\n");
  const std::string json = dir.write(
      "agent.json", R"({"defaultModel": "p/m", "providers": [{"name": "p", "apiKey": "k"}], "max_tool_rounds": 4})");
  for (const auto& path : {hcl, json}) {
    CodeConfig config = CodeConfig::from_file(path);
    EXPECT_EQ(config.default_model, "p/m") << path;
    ASSERT_EQ(config.providers.size(), 1u) << path;
    EXPECT_EQ(config.providers[0].api_key, "k") << path;
  }
  EXPECT_EQ(CodeConfig::from_file(json).max_tool_rounds, 4u);
}

TEST(CodeConfigFromFile, JsonFilesReportPositionsAndSyntaxErrors) {
  TempDir dir;
  // The provider lacks its name. On the third line the brace is at column 5, the key spans columns
  // 6 to 13 and the value 16 to 18, so the reported column 18 is the closing quote of "k", just
  // before the object ends.
  const std::string record = dir.write("record.json", "{\n  \"providers\": [\n    {\"apiKey\": \"k\"}\n  ]\n}\n");
  const std::string syntax = dir.write("syntax.json", "{\"providers\": [}");
  try {
    CodeConfig::from_file(record);
    ADD_FAILURE();
  } catch (const CodeError& error) {
    EXPECT_EQ(error.what(),
              "Config error: Failed to parse HCL config " + record +
                  ": Config error: Failed to deserialize HCL config: missing field `name` at line 3 column 18");
  }
  try {
    CodeConfig::from_file(syntax);
    ADD_FAILURE();
  } catch (const CodeError& error) {
    // The outer text says HCL for a JSON file too; the inner "Failed to parse JSON" is what tells
    // the formats apart.
    const std::string prefix =
        "Config error: Failed to parse HCL config " + syntax + ": Config error: Failed to parse JSON: ";
    EXPECT_EQ(std::string(error.what()).substr(0, prefix.size()), prefix) << error.what();
  }
}

TEST(CodeConfig, SkipsAByteOrderMarkAtTheStartOfTheTextOnly) {
  // The three UTF-8 bytes of U+FEFF.
  const std::string mark = "\xEF\xBB\xBF";
  struct Case {
    std::string text;
    std::optional<std::string> model;  // the default model read
    std::string error;                 // or the error
  };
  // One mark is dropped before parsing, so a text of nothing else reads like an empty one. With
  // two marks the second is an error at column 1, which shows that the dropped one does not count
  // towards the column. A mark at the start of a later line is refused as well.
  const std::vector<Case> cases = {
      {mark + "default_model = \"p/m\"\n", "p/m", ""},
      {mark + "\ndefault_model = \"p/m\"\n", "p/m", ""},
      {mark + "# a comment first\r\ndefault_model = \"p/m\"\r\n", "p/m", ""},
      {mark, std::nullopt, ""},
      {"default_model = \"" + mark + "p/m\"\n", mark + "p/m", ""},  // inside a string it is text
      {"default_model = \"p/m\"\n", "p/m", ""},
      {mark + mark + "default_model = \"p/m\"\n", std::nullopt,
       "Config error: Failed to parse HCL: unexpected character U+FEFF at line 1 column 1"},
      {"default_model = \"p/m\"\n" + mark + "max_tool_rounds = 1\n", std::nullopt,
       "Config error: Failed to parse HCL: unexpected character U+FEFF at line 2 column 1"},
  };
  for (const auto& c : cases) {
    // Rows with an error go through the helper; the others are read directly, because the helper
    // throws the record away and the model has to be compared.
    if (!c.error.empty()) {
      EXPECT_EQ(hcl_error(c.text), c.error) << c.text;
      continue;
    }
    try {
      EXPECT_EQ(CodeConfig::from_hcl(c.text).default_model, c.model) << c.text;
    } catch (const CodeError& error) {
      // Catching here names the row that failed and lets the remaining rows run.
      ADD_FAILURE() << c.text << " -> " << error.what();
    }
  }
  TempDir dir;
  // Files in both formats may start with the mark, not just text handed over directly.
  for (const auto& path : {dir.write("agent.hcl", mark + "default_model = \"p/m\"\n"),
                           dir.write("agent.json", mark + R"({"defaultModel": "p/m"})")})
    EXPECT_EQ(CodeConfig::from_file(path).default_model, "p/m") << path;
}

TEST(CodeConfig, AKeyWithAnInvisibleCharacterBesideItIsASyntaxErrorNotAnUnknownKey) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Unknown keys are ignored, so a name with a stray invisible character would otherwise drop the
  // setting without a word. The values are wrong on purpose: an error about the character proves
  // that the name was judged first. Columns count characters: max_tool_rounds has 15, so the one
  // after it is at 16, and the one after "max_" is at 5.
  const std::vector<Case> cases = {
      {"max_tool_rounds\u200B = \"five\"\n",
       "Config error: Failed to parse HCL: unexpected character U+200B at line 1 column 16"},
      {"default_model = \"p/m\"\nmax_tool_rounds\u00A0= -1\n",
       "Config error: Failed to parse HCL: unexpected character U+00A0 at line 2 column 16"},
      {"max_\u00ADtool_rounds = []\n",
       "Config error: Failed to parse HCL: unexpected character U+00AD at line 1 column 5"},
      {"memory\u2060 {\n  short_term = \"x\"\n}\n",
       "Config error: Failed to parse HCL: unexpected character U+2060 at line 1 column 7"},
      // The same values under the plain names are judged by the record.
      {"max_tool_rounds = \"five\"\n",
       "Config error: Failed to deserialize HCL config: invalid type: string \"five\", expected usize"},
  };
  for (const auto& c : cases) EXPECT_EQ(hcl_error(c.text), c.error) << c.text;
}

TEST(CodeConfig, TextIsBoundLikeAFileBeforeItIsParsed) {
  // The limit is inclusive: a text of exactly this many bytes is read, and one byte more is
  // refused.
  constexpr size_t kBound = size_t{16} * 1024 * 1024;
  // Ends in a # so that the padding that follows is one long comment. The head is 23 bytes and the
  // final newline 1, which leaves 16777192 bytes to fill. The size check below guards this sum.
  const std::string head = "default_model = \"p/m\"\n#";
  // Comments to the byte: what the reader holds stays small while it reads them.
  const std::string at_bound = head + std::string(kBound - head.size() - 1, 'x') + "\n";
  ASSERT_EQ(at_bound.size(), kBound);
  EXPECT_EQ(CodeConfig::from_hcl(at_bound).default_model, "p/m");
  TempDir dir;
  EXPECT_EQ(CodeConfig::from_file(dir.write("at_bound.hcl", at_bound)).default_model, "p/m");
  const std::string too_large =
      "Config error: the configuration is larger than 16777216 bytes (16 MiB), the most one may hold";
  // The extra newline would be harmless to the parser, so the size alone causes the refusal.
  EXPECT_EQ(hcl_error(at_bound + "\n"), too_large);
  // Refused before parsing: text that could not even be parsed gets the same answer.
  EXPECT_EQ(hcl_error(std::string(kBound + 1, '[')), too_large);
  const std::string file = dir.write("over.hcl", at_bound + "\n");
  // For a file the same reason follows the path, so the leading "Config error: " is cut off here
  // and put back once in front of the whole message.
  EXPECT_EQ(from_file_error(file), "Config error: Failed to read config file " + file + ": " +
                                       too_large.substr(std::string("Config error: ").size()));
}

// Error texts may end up in logs or on a screen, so values that can hold keys must not be quoted
// in them.
TEST(CodeConfig, ErrorTextsNeverCarrySecrets) {
  // The first document gets its key through env(), so a resolved value is covered as well as a
  // literal one.
  setenv("URUZ_TEST_SECRET", "sk-very-secret", 1);
  const std::vector<std::string> documents = {
      // A malformed neighbour of a key must not quote the key.
      "providers {\n name = \"p\"\n api_key = env(\"URUZ_TEST_SECRET\")\n models = 5\n}",
      "providers {\n name = \"p\"\n api_key = \"sk-very-secret\"\n base_url = 1\n}",
      // A header map given as a bare value in a strict transport object.
      "mcp_servers = [{ name = \"m\", transport = { type = \"http\", url = \"u\", headers = \"sk-very-secret\" } }]",
      "mcp_servers = [{ name = \"m\", transport = { type = \"http\", url = \"u\", headers = { A = 1 } } }]",
      "mcp_servers = [{ name = \"m\", transport = \"stdio\", oauth = { client_secret = \"sk-very-secret\" } }]",
  };
  for (const auto& doc : documents) {
    const std::string error = hcl_error(doc);
    EXPECT_EQ(error.find("sk-very-secret"), std::string::npos) << error;
  }
  // Fixes the wording for the header map: the type is named without its value, unlike other string
  // errors, which quote the text. The index depends on the order of the list above.
  EXPECT_EQ(hcl_error(documents[2]),
            "Config error: Failed to deserialize HCL config: invalid type: string, expected a map");
}

}  // namespace
}  // namespace uruz
