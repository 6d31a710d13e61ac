/*
 * Runs the document parsing tool on real files in a temporary workspace, with a scripted provider
 * standing where the model would be. A call resolves the path inside the workspace, parses the
 * file or reads it as text, builds a report with metadata and, when given a query, sends the
 * rendered document to the model and appends the answer. The tests keep apart thrown errors,
 * failure outputs and model failures reported inside a success. The provider's recorded requests
 * show whether the model was asked and with what.
 */
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "default_parser/doc_fixtures.hpp"
#include "document_parser/document_parser.hpp"
#include "error.hpp"
#include "llm/client_slot.hpp"
#include "llm/factory.hpp"
#include "log.hpp"
#include "session/session_fixture.hpp"
#include "support/scripted_provider.hpp"
#include "support/temp_dir.hpp"
#include "tool_runner.hpp"
#include "tools/builtin/agentic_parse.hpp"
#include "tools/builtin/agentic_tools.hpp"
#include "tools/document_config.hpp"
#include "tools/registry.hpp"
#include "tools/tool_services.hpp"

namespace uruz {
namespace {

namespace fs = std::filesystem;
using testing::run_tool;
using testing::ScriptedProvider;
using testing::TempDir;

// Seven lines, of which two are blank, so a three-line quote leaves 2 more lines. The 21 words
// include the heading mark and the two list dashes, as words are split at spaces.
constexpr const char* kNotes =
    "# Harbour notes\n\nThe cranes moved grain, timber and machine parts.\nNight shifts ran twice a week.\n\n- one\n"
    "- two\n";
constexpr const char* kStock = "item,qty,price\nbolt,10,0.5\nnut,20,0.25\n";
constexpr const char* kSource =
    "use std::fmt;\n\npub struct Point {\n    x: i32,\n}\n\nimpl Point {\n    pub fn new(x: i32) -> Self {\n"
    "        Point { x }\n    }\n}\n\nfn helper() {}\n";

// One provider serves the whole suite and is reset before each test, so replies and recorded
// requests do not carry over from one test to the next. The workspace is a plain member, so each
// test gets a new one.
class AgenticParseToolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { provider = new ScriptedProvider(); }
  static void TearDownTestSuite() {
    delete provider;
    provider = nullptr;
  }
  void SetUp() override { provider->reset(); }

  static std::shared_ptr<const LlmClientSlot> client() {
    LlmConfig config = LlmConfig::make("openai", "gpt-4o", "test-key").with_base_url(provider->url("/v1"));
    // With retries off, a scripted failure reaches the tool after one request, and the request
    // counts in the tests stay exact.
    RetryConfig once;
    once.max_retries = 0;
    config.retry_config = once;
    return std::make_shared<LlmClientSlot>(create_client_with_config(std::move(config)));
  }

  // The session's usual services: both parsers, the default parser's settings and
  // the parse settings as given.
  static ToolServices services(std::optional<DefaultParserConfig> parser = DefaultParserConfig{},
                               std::optional<AgenticParseConfig> parse = std::nullopt) {
    ToolServices s;
    // The registry is built even without parser settings, then from the defaults, while
    // default_parser_config stays null. That lets a test parse documents and still see the
    // settings reported as unset.
    s.document_parsers = std::make_shared<const DocumentParserRegistry>(
        DocumentParserRegistry::new_with_default_parser_config(parser.value_or(DefaultParserConfig{})));
    if (parser) s.default_parser_config = std::make_shared<const DefaultParserConfig>(*parser);
    if (parse) s.agentic_parse_config = std::make_shared<const AgenticParseConfig>(*parse);
    return s;
  }

  // Builds a new tool for each call, so the services passed in apply to that call alone, and
  // relative paths start from the workspace.
  ToolOutput call(Json args, const ToolServices& with = services()) {
    AgenticParseTool tool(client(), with);
    return run_tool(tool, std::move(args), ToolContext(ws.path()));
  }

  // The text of the call's error.
  std::string call_error(Json args) {
    // Catches what the call throws. A call that returns an output with success false still gives
    // "(no error)", so this helper tells the two ways of failing apart.
    try {
      call(std::move(args));
    } catch (const Error& e) {
      return e.what();
    }
    return "(no error)";
  }

  std::string at(const std::string& name) const { return (ws.path() / name).string(); }

  static ScriptedProvider* provider;
  TempDir ws;
};

ScriptedProvider* AgenticParseToolTest::provider = nullptr;

TEST_F(AgenticParseToolTest, SchemaAndDescription) {
  AgenticParseTool tool(client(), ToolServices{});
  EXPECT_EQ(tool.name(), "agentic_parse");
  EXPECT_EQ(tool.description(),
            "Intelligent document parsing with LLM-enhanced extraction. Supports PDFs, Word docs, spreadsheets (via "
            "registered parsers), Markdown, source code, CSV, and more. Automatically detects the optimal parse "
            "strategy. Provide a `query` to extract specific information using the LLM.");
  // The schema is compared as dumped text, so a change of wording, key order or example shows up
  // here. The tool is built with empty services, which means the schema does not depend on them.
  EXPECT_EQ(tool.parameters().dump(),
            R"({"additionalProperties":false,"examples":[{"path":"README.md"},{"max_chars":6000,"path":"report.pdf",)"
            R"("query":"What are the key findings?","strategy":"narrative"}],"properties":{"max_chars":{"description":)"
            R"("Optional. Maximum characters of document content sent to the LLM. Default: 8000.","type":"integer"},)"
            R"("path":{"description":"Required. Path to the file to parse, relative to the workspace or absolute. )"
            R"(Always provide this exact field name: 'path'.","type":"string"},"query":{"description":"Optional. )"
            R"(Extraction goal or question, for example 'What are the key findings?'. Triggers LLM-enhanced )"
            R"(extraction.","type":"string"},"strategy":{"description":"Optional. Parse strategy. Default: auto.",)"
            R"("enum":["auto","structured","narrative","tabular","code"],"type":"string"}},"required":["path"],)"
            R"("type":"object"})");
}

// A strategy that is a string wins over the settings even when unknown: "whatever" gives Auto, not
// the settings' Code. A value of the wrong type counts as absent, so 5 falls back to Code. For
// max_chars, -1, 2.5 and "9" are passed over in favour of 123 or 8000, but 0 is a valid choice. An
// empty query is kept and differs from none.
TEST(AgenticParseArgs, ArgumentsThenSettingsThenDefaults) {
  const AgenticParseConfig settings{.enabled = true, .default_strategy = "Code", .max_chars = 123};
  struct Case {
    std::string args;
    const AgenticParseConfig* config;
    ParseStrategy::Value strategy;
    size_t max_chars;
    std::optional<std::string> query;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"path":"a","strategy":"Tabular","max_chars":10})", &settings, ParseStrategy::Tabular, 10, {}},
           {R"({"path":"a","strategy":"whatever"})", &settings, ParseStrategy::Auto, 123, {}},
           {R"({"path":"a","strategy":5,"max_chars":-1})", &settings, ParseStrategy::Code, 123, {}},
           {R"({"path":"a","max_chars":2.5})", &settings, ParseStrategy::Code, 123, {}},
           {R"({"path":"a","max_chars":0})", &settings, ParseStrategy::Code, 0, {}},
           {R"({"path":"a","strategy":null,"max_chars":"9"})", nullptr, ParseStrategy::Auto, 8000, {}},
           {R"({"path":"a","query":""})", nullptr, ParseStrategy::Auto, 8000, ""},
           {R"({"path":"a","query":7})", nullptr, ParseStrategy::Auto, 8000, {}},
       }) {
    AgenticParseArgs got = read_agentic_parse_args(Json::parse(c.args), c.config);
    EXPECT_EQ(got.path, "a") << c.args;
    EXPECT_EQ(got.strategy.value, c.strategy) << c.args;
    EXPECT_EQ(got.max_chars, c.max_chars) << c.args;
    EXPECT_EQ(got.query, c.query) << c.args;
  }
  // The last text is a JSON string and not an object; it must give the same error as a missing
  // path. ADD_FAILURE lets the loop go on to the other inputs.
  for (auto args : {R"({})", R"({"path":7})", R"({"path":null})", R"("a.md")"}) {
    try {
      read_agentic_parse_args(Json::parse(args), &settings);
      ADD_FAILURE() << args;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "path parameter is required") << args;
    }
  }
}

TEST_F(AgenticParseToolTest, ResolveFailuresFailTheCall) {
  TempDir outside;
  outside.write("secret.md", "outside the workspace");
  fs::create_symlink(outside / "secret.md", ws / "out.md");
  // This link is relative and climbs through the workspace's parent, so it resolves when both
  // temporary directories sit side by side. The other link is absolute, which covers both ways a
  // link can lead outside.
  fs::create_symlink("../" + outside.path().filename().string() + "/secret.md", ws / "up.md");
  struct Case {
    Json args;
    std::string error;
  };
  // These calls throw instead of returning a failure output. An escape is reported with the path
  // as the caller wrote it, not with the link's target, and "../x.md" counts as an escape although
  // the test creates no such file.
  for (const auto& c : std::vector<Case>{
           {Json{{"query", "q"}}, "path parameter is required"},
           {Json{{"path", 3}}, "path parameter is required"},
           {Json{{"path", "missing.md"}}, "Failed to resolve path: No such file or directory"},
           {Json{{"path", "../x.md"}}, "Path escapes workspace: ../x.md"},
           {Json{{"path", "out.md"}}, "Path escapes workspace: out.md"},
           {Json{{"path", "up.md"}}, "Path escapes workspace: up.md"},
           {Json{{"path", (outside / "secret.md").string()}},
            "Path escapes workspace: " + (outside / "secret.md").string()},
       }) {
    EXPECT_EQ(call_error(c.args), c.error) << c.args.dump();
  }
  EXPECT_TRUE(provider->requests().empty());
}

TEST_F(AgenticParseToolTest, StrategyGivenOrDetectedFromTheResolvedFile) {
  ws.write("stock.csv", kStock);
  ws.write("data/table", kStock);
  ws.write("notes.md", kNotes);
  fs::create_symlink("data/table", ws / "latest.md");
  struct Case {
    std::string path;
    Json strategy;
    std::optional<AgenticParseConfig> settings;
    std::string want;
  };
  // An unknown strategy and "auto" both lead to detection, and an explicit "auto" overrides the
  // settings' "code". The settings apply when the argument is left out, and their case is ignored.
  // latest.md would be narrative by its own name, but its target has two commas in each line and
  // so is tabular.
  for (const auto& c : std::vector<Case>{
           {"notes.md", "Tabular", std::nullopt, "tabular"},
           {"stock.csv", "whatever", std::nullopt, "tabular"},
           {"stock.csv", nullptr, AgenticParseConfig{.enabled = true, .default_strategy = "CODE", .max_chars = 10},
            "code"},
           {"notes.md", "auto", AgenticParseConfig{.enabled = true, .default_strategy = "code", .max_chars = 10},
            "narrative"},
           {"latest.md", nullptr, std::nullopt, "tabular"},  // the link's target has no extension
           {at("notes.md"), nullptr, std::nullopt, "narrative"},
       }) {
    Json args{{"path", c.path}};
    // A null in the table means that the key is left out of the call, which is what lets the
    // settings take effect.
    if (!c.strategy.is_null()) args["strategy"] = c.strategy;
    ToolOutput out = call(args, services(DefaultParserConfig{}, c.settings));
    ASSERT_TRUE(out.success) << c.path << ": " << out.content;
    EXPECT_EQ(out.metadata->at("strategy"), c.want) << c.path << " " << c.strategy;
    EXPECT_NE(out.content.find("- **Strategy**: `" + c.want + "`\n"), std::string::npos) << out.content;
  }
  // The metadata names the resolved file, not the link that was asked for.
  EXPECT_EQ(call(Json{{"path", "latest.md"}}).metadata->at("file"), at("data/table"));
}

// The report's statistics line and metadata for the document, as the tool writes
// them with the default parser's standard settings.
std::string report_head(const std::string& path, const std::string& strategy, size_t blocks, size_t lines,
                        size_t words) {
  // One number fills both block counts, so this helper suits documents without empty blocks.
  return fmt::format(
      "# Agentic Parse: `{}`\n\n- **Strategy**: `{}`\n- **Default Parser**: `enabled=true, max_file_size_mb=50, "
      "ocr=unset`\n- **Blocks**: {} (non-empty: {})\n- **Lines**: {}\n- **Words**: {}\n",
      path, strategy, blocks, blocks, lines, words);
}

// The last field equals the block count although no model is asked, and truncated is false, which
// holds as long as the document fits the character budget.
Json report_metadata(const std::string& path, const std::string& strategy, size_t blocks, size_t lines, size_t words) {
  return Json{{"file", path},
              {"strategy", strategy},
              {"default_parser", {{"enabled", true}, {"max_file_size_mb", 50}, {"ocr", nullptr}}},
              {"blocks", blocks},
              {"non_empty_blocks", blocks},
              {"lines", lines},
              {"words", words},
              {"llm_used", false},
              {"llm_input_truncated", false},
              {"llm_blocks_included", blocks}};
}

TEST_F(AgenticParseToolTest, ReportsOfRealDocuments) {
  ws.write("notes.md", kNotes);
  ws.write("stock.csv", kStock);
  ws.write("lib.rs", kSource);
  fs::copy_file(testing::made_docs_dir("make_zip_docs.py", "word") / "words.docx", ws / "words.docx");
  std::string docx_summary = "\n## Structural Summary\n\n### words.docx\n\n";
  const std::vector<std::string> docx_texts = {
      "Short title",
      "A title that reads as a sentence.",
      "A first-level heading that ends in a full stop and runs on for well over eighty characters.",
      "Harbour cranes",
      "ab",
      "The crews moved grain, timber and machine parts through the docks.",
      "Cell one.",
      "Cell two."};
  // Ordinals start at 1 and begin again for each part of the file: the body runs from 1 to 8, and
  // the header text is 1 once more. The part's name serves as the label, and so as the heading.
  for (size_t i = 0; i < docx_texts.size(); ++i)
    docx_summary += fmt::format("### word/document.xml\n\n_Location: source=word/document.xml, ordinal={}_\n\n> {}\n\n",
                                i + 1, docx_texts[i]);
  docx_summary += "### word/header1.xml\n\n_Location: source=word/header1.xml, ordinal=1_\n\n> Header words here.\n\n";

  struct Case {
    std::string name;
    std::string strategy;
    size_t blocks, lines, words;
    std::string summary;
  };
  // For words.docx the title is 1 line and each of the 9 blocks adds a blank line, a label and a
  // text: 1 + 9 * 3 = 28. Its 57 words are 47 in the texts, 9 labels and the title. stock.csv is
  // tabular but arrives as one raw block without a table, so it gets the general summary.
  for (const auto& c : std::vector<Case>{
           {"notes.md", "narrative", 1, 7, 21,
            "\n## Structural Summary\n\n### Raw Content\n\n> # Harbour notes\n> The cranes moved grain, timber and "
            "machine parts.\n> Night shifts ran twice a week.\n_… 2 more lines_\n\n"},
           {"stock.csv", "tabular", 1, 3, 3,
            "\n## Structural Summary\n\n### Raw Content\n\n> item,qty,price\n> bolt,10,0.5\n> nut,20,0.25\n\n"},
           {"lib.rs", "code", 1, 13, 28,
            "\n## Structural Summary\n\n### Symbols\n\n- `pub struct Point {`\n- `impl Point {`\n"
            "- `pub fn new(x: i32) -> Self {`\n- `fn helper() {}`\n"},
           {"words.docx", "narrative", 9, 28, 57, docx_summary},
       }) {
    ToolOutput out = call(Json{{"path", c.name}});
    EXPECT_TRUE(out.success) << c.name;
    EXPECT_EQ(out.content, report_head(at(c.name), c.strategy, c.blocks, c.lines, c.words) + c.summary) << c.name;
    ASSERT_TRUE(out.metadata) << c.name;
    EXPECT_EQ(*out.metadata, report_metadata(at(c.name), c.strategy, c.blocks, c.lines, c.words)) << c.name;
  }
  EXPECT_TRUE(provider->requests().empty());
}

TEST_F(AgenticParseToolTest, ReportsAreBoundedWhateverTheDocument) {
  // One paragraph of a 20 MiB line, and a page of a thousand tables: the summary
  // quotes a cut line and twelve tables.
  fs::copy_file(testing::made_docs_dir("make_zip_docs.py", "hostile") / "line.docx", ws / "line.docx");
  std::string tables = "<html><body>";
  for (int i = 0; i < 1000; ++i) tables += "<table><tr><td>head " + std::to_string(i) + "</td></tr></table>";
  ws.write("tables.html", tables + "</body></html>");
  // The report must stay under 4000 bytes, so the long line is cut and the number of characters
  // left out is given in its place.
  ToolOutput line = call(Json{{"path", "line.docx"}});
  ASSERT_TRUE(line.success);
  EXPECT_LT(line.content.size(), 4000u);
  EXPECT_NE(line.content.find("> needle xxx"), std::string::npos) << line.content;
  EXPECT_NE(line.content.find("x … [20971027 more characters]\n"), std::string::npos) << line.content;
  EXPECT_EQ((*line.metadata)["words"], 4);  // the title, the label, "needle" and the x run

  // Tables are numbered from 0, so the twelfth is "head 11" and 1000 - 12 = 988 remain. Each has a
  // single row, which is taken as the header and leaves 0 data rows.
  ToolOutput many = call(Json{{"path", "tables.html"}, {"strategy", "tabular"}});
  ASSERT_TRUE(many.success);
  EXPECT_NE(many.content.find("Header row: `head 11`\nData rows: 0\n\n_… 988 more tables_\n"), std::string::npos)
      << many.content;
  // The closing backtick matters: it ties the search to the thirteenth table's full header text.
  EXPECT_EQ(many.content.find("head 12`"), std::string::npos);
}

TEST_F(AgenticParseToolTest, DefaultParserSettingsInReportAndMetadata) {
  ws.write("stock.csv", kStock);
  DefaultParserConfig plain{.enabled = false, .max_file_size_mb = 5, .ocr = std::nullopt};
  DefaultParserConfig ocr = plain;
  ocr.ocr =
      DefaultParserOcrConfig{.enabled = true, .model = std::nullopt, .prompt = "Read it.", .max_images = 4, .dpi = 96};
  struct Case {
    std::optional<DefaultParserConfig> config;
    std::string text;
    Json json;
  };
  // The prompt is in the metadata but not in the report's text. Without settings the report says
  // "unset" and the metadata holds null; a missing ocr part or model is null there as well.
  for (const auto& c : std::vector<Case>{
           {std::nullopt, "unset", nullptr},
           {plain,
            "enabled=false, max_file_size_mb=5, ocr=unset",
            {{"enabled", false}, {"max_file_size_mb", 5}, {"ocr", nullptr}}},
           {ocr,
            "enabled=false, max_file_size_mb=5, ocr.enabled=true, ocr.model=unset, ocr.max_images=4, ocr.dpi=96",
            {{"enabled", false},
             {"max_file_size_mb", 5},
             {"ocr", {{"enabled", true}, {"model", nullptr}, {"prompt", "Read it."}, {"max_images", 4}, {"dpi", 96}}}}},
       }) {
    ToolOutput out = call(Json{{"path", "stock.csv"}}, services(c.config));
    EXPECT_NE(out.content.find("\n- **Default Parser**: `" + c.text + "`\n"), std::string::npos) << out.content;
    EXPECT_EQ(out.metadata->at("default_parser"), c.json) << c.text;
  }
}

TEST_F(AgenticParseToolTest, QuerySendsTheRenderedDocumentToTheModel) {
  ws.write("notes.md", kNotes);
  provider->script(Json{{"openai", {{"text", "Two items."}}}});
  // The budget of 30 is used up by "## Block 1: raw" with its line break, 16 characters, and "#
  // Harbour note", 14 more. The one block is therefore cut, and 0 blocks count as included.
  ToolOutput out = call(Json{{"path", "notes.md"}, {"query", "How many items?"}, {"max_chars", 30}});
  ASSERT_TRUE(out.success) << out.content;

  Json requests = provider->requests();
  ASSERT_EQ(requests.size(), 1u);
  Json body = Json::parse(requests[0]["body"].get<std::string>());
  const std::string prompt = fmt::format(
      "Document: `{}`\nParse strategy: narrative\n\n--- DOCUMENT ---\n## Block 1: raw\n# Harbour note\n"
      "… [truncated]\n--- END DOCUMENT ---\nLLM input was truncated to 30 chars across 0 block(s).\n\n"
      "Query: How many items?",
      at("notes.md"));
  // The request holds just a system and a user message. Dumping the prompt as JSON escapes its
  // line breaks, so it can be set into the literal before parsing.
  EXPECT_EQ(body["messages"],
            Json::parse(R"([{"role":"system","content":"You are a document analysis assistant. The user will provide )"
                        R"(document content and ask you to extract information from it. Answer based solely on the )"
                        R"(provided content. Be concise."},{"role":"user","content":)" +
                        Json(prompt).dump() + "}]"));
  EXPECT_FALSE(body.contains("tools"));

  // The answer follows the usual summary, which still quotes the file by its own rule: max_chars
  // limits what the model gets, not the report.
  EXPECT_TRUE(out.content.ends_with("_… 2 more lines_\n\n\n## Query Answer\n\nTwo items.\n")) << out.content;
  EXPECT_EQ(out.metadata->at("llm_used"), true);
  EXPECT_EQ(out.metadata->at("llm_input_truncated"), true);
  EXPECT_EQ(out.metadata->at("llm_blocks_included"), 0);
}

TEST_F(AgenticParseToolTest, ModelIsAskedOnlyWithAQuery) {
  ws.write("stock.csv", kStock);
  const std::string document = "## Block 1: raw\nitem,qty,price\nbolt,10,0.5\nnut,20,0.25\n\n";
  struct Case {
    Json args;
    bool asked;
    std::string prompt_end;
  };
  // An empty query still asks the model, while a number is treated as no query. With max_chars 0
  // the request is sent all the same, with an empty document section and the truncation note.
  for (const auto& c : std::vector<Case>{
           {Json{{"path", "stock.csv"}}, false, ""},
           {Json{{"path", "stock.csv"}, {"query", 4}}, false, ""},
           {Json{{"path", "stock.csv"}, {"query", ""}}, true, document + "\n--- END DOCUMENT ---\n\nQuery: "},
           {Json{{"path", "stock.csv"}, {"query", "Total?"}, {"max_chars", 0}}, true,
            "--- DOCUMENT ---\n\n--- END DOCUMENT ---\nLLM input was truncated to 0 chars across 0 block(s).\n\n"
            "Query: Total?"},
       }) {
    // Resetting inside the loop makes the request count belong to this case alone. A reply is
    // scripted just for the cases that should ask.
    provider->reset();
    if (c.asked) provider->script(Json{{"openai", {{"text", "Answer."}}}});
    ToolOutput out = call(c.args);
    ASSERT_TRUE(out.success) << out.content;
    Json requests = provider->requests();
    ASSERT_EQ(requests.size(), c.asked ? 1u : 0u) << c.args.dump();
    EXPECT_EQ(out.metadata->at("llm_used"), c.asked) << c.args.dump();
    EXPECT_EQ(out.content.ends_with("\n## Query Answer\n\nAnswer.\n"), c.asked) << out.content;
    if (!c.asked) continue;
    Json body = Json::parse(requests[0]["body"].get<std::string>());
    EXPECT_TRUE(body["messages"][1]["content"].get<std::string>().ends_with(c.prompt_end)) << body.dump();
  }
}

// The parsed report is still useful when the model fails, so the error text takes the place of the
// answer and the output remains a success. llm_used is true because the model was asked, not
// because it answered.
TEST_F(AgenticParseToolTest, ModelFailureIsReportedInsideASuccess) {
  ws.write("stock.csv", kStock);
  provider->script(Json{{"status", 500}, {"body", "model melted"}});
  ToolOutput out = call(Json{{"path", "stock.csv"}, {"query", "Total?"}});
  EXPECT_TRUE(out.success);
  const std::string marker = "\n## Query Answer\n\n[LLM extraction failed: ";
  auto at_answer = out.content.find(marker);
  ASSERT_NE(at_answer, std::string::npos) << out.content;
  // The search starts at the answer section, so the provider's text must appear there and not
  // merely somewhere in the report.
  EXPECT_NE(out.content.find("model melted", at_answer), std::string::npos) << out.content;
  EXPECT_TRUE(out.content.ends_with("]\n")) << out.content;
  EXPECT_EQ(out.metadata->at("llm_used"), true);
}

TEST_F(AgenticParseToolTest, UnreadableFilesAreFailureOutputs) {
  // The length is given because the bytes include a zero; built from the literal alone, the string
  // would end before it and lose the last two bytes.
  ws.write("blob.bin", std::string("\x89PNG\r\n\x1a\n\xff\xfe\x00\x01", 12));
  ws.write("latin1.md", "caf\xe9");  // the plain-text parser refuses it, and so does the text read
  fs::create_directory(ws / "folder");
  // A plain blocking open of a pipe that has no writer would wait forever, so getting an output at
  // all shows that the tool does not hang on one.
  ASSERT_EQ(::mkfifo((ws / "pipe.csv").c_str(), 0600), 0);
  auto binary = [&](const std::string& name) {
    return fmt::format(
        "Cannot read `{}` — it appears to be a binary file with no registered parser. Register a DocumentParser "
        "for this format via SessionOptions.",
        at(name));
  };
  // These four resolve inside the workspace but cannot be read as text, so the call returns a
  // failure output without metadata instead of throwing. The query is given to show that the model
  // is not asked about a file that could not be read.
  for (auto name : {"blob.bin", "latin1.md", "folder", "pipe.csv"}) {
    ToolOutput out = call(Json{{"path", name}, {"query", "What is it?"}});
    EXPECT_FALSE(out.success) << name;
    EXPECT_EQ(out.content, binary(name)) << name;
    EXPECT_FALSE(out.metadata) << name;
  }
  EXPECT_TRUE(provider->requests().empty());
}

TEST_F(AgenticParseToolTest, WithoutParsersEveryFileIsReadAsText) {
  ws.write("notes.md", kNotes);
  fs::copy_file(testing::made_docs_dir("make_zip_docs.py", "word") / "words.docx", ws / "words.docx");
  ToolOutput notes = call(Json{{"path", "notes.md"}}, ToolServices{});
  ASSERT_TRUE(notes.success) << notes.content;
  EXPECT_NE(notes.content.find("- **Default Parser**: `unset`\n- **Blocks**: 1 (non-empty: 1)\n- **Lines**: 7\n"),
            std::string::npos)
      << notes.content;
  // A docx file is a zip archive, so without a parser the text read meets bytes that are not UTF-8
  // and gives the binary file message.
  ToolOutput docx = call(Json{{"path", "words.docx"}}, ToolServices{});
  EXPECT_FALSE(docx.success);
  EXPECT_TRUE(docx.content.starts_with("Cannot read `" + at("words.docx") + "` — it appears to be a binary file"))
      << docx.content;
}

TEST_F(AgenticParseToolTest, TextFallbackStopsAtTheParserSizeLimit) {
  constexpr uint64_t kLimit = 1048576;  // max_file_size_mb 1
  // With its line break each line takes 1024 bytes, so 1024 of them make exactly 1048576, the
  // limit itself. One more byte gives the 1048577 named in the error.
  const std::string line(1023, 'x');
  std::string exact;
  while (exact.size() < kLimit) exact += line + "\n";
  ws.write("exact.dat", exact);
  ws.write("over.dat", exact + "y");
  ws.write("over.txt", exact + "y");  // over the plain-text parser's own 1 MiB as well
  const DefaultParserConfig one_mib{.enabled = true, .max_file_size_mb = 1, .ocr = std::nullopt};

  // A file exactly at the limit is accepted; the limit is inclusive.
  ToolOutput fits = call(Json{{"path", "exact.dat"}}, services(one_mib));
  EXPECT_TRUE(fits.success) << fits.content;
  EXPECT_EQ(fits.metadata->at("lines"), 1024);
  for (auto name : {"over.dat", "over.txt"}) {
    ToolOutput out = call(Json{{"path", name}}, services(one_mib));
    EXPECT_FALSE(out.success) << name;
    EXPECT_EQ(out.content,
              fmt::format("File too large to read as text: {} (1048577 bytes, limit 1048576 bytes)", at(name)));
    EXPECT_FALSE(out.metadata) << name;
  }
  // The default limit is 50 MiB: a 1 MiB + 1 text the plain-text parser skips is read.
  EXPECT_TRUE(call(Json{{"path", "over.txt"}}, services()).success);
}

TEST_F(AgenticParseToolTest, RegisteredWhenEnabledAndGivenAClient) {
  struct Case {
    bool enabled;
    bool with_client;
    bool registered;
    bool logged;
  };
  // Registration needs both the setting and a client. The log line appears just when the tool is
  // enabled but has no client, so a tool that was turned off stays silent.
  for (const auto& c : std::vector<Case>{{false, true, false, false},
                                         {true, true, true, false},
                                         {true, false, false, true},
                                         {false, false, false, false}}) {
    ToolRegistry registry("/");
    // The capture has to exist before the registration call, or the line it looks for would
    // already have gone by.
    log::LogCapture capture;
    register_agentic_tools(registry, c.with_client ? client() : nullptr, false, c.enabled, services());
    EXPECT_EQ(registry.get("agentic_parse") != nullptr, c.registered) << c.enabled << c.with_client;
    EXPECT_EQ(capture.contains(log::Level::Info, "agentic_parse is not registered: no model client"), c.logged)
        << c.enabled << c.with_client;
  }
}

class AgenticParseSession : public testing::SessionFixture {};

TEST_F(AgenticParseSession, SessionsOfferItWithTheirOwnModelUnlessTurnedOff) {
  workspace.write("notes.md", kNotes);
  // The replies are used in order by two askers: the session's model first requests the tool, the
  // tool's own extraction gets "Two items.", and the session's model then gives the final answer.
  // This shows that the tool and the session share one provider.
  provider().script(Json::array(
      {Json{{"openai",
             {{"tool_calls", Json::array({{{"id", "call_1"},
                                           {"name", "agentic_parse"},
                                           {"arguments", {{"path", "notes.md"}, {"query", "How many items?"}}}}})}}}},
       Json{{"openai", {{"text", "Two items."}}}}, Json{{"openai", {{"text", "The notes list two items."}}}}}));
  auto session = open(SessionOptions{}.with_permissive_policy());
  auto names = session->tool_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "agentic_parse"), names.end());
  AgentResult result = runtime::block_on(session->send("How many items do the notes list?"));
  EXPECT_EQ(result.text, "The notes list two items.");

  Json requests = provider().requests();
  ASSERT_EQ(requests.size(), 3u);
  Json extraction = Json::parse(requests[1]["body"].get<std::string>());
  // Two messages mean that the extraction starts afresh and does not carry the session's
  // conversation along.
  ASSERT_EQ(extraction["messages"].size(), 2u);
  EXPECT_TRUE(extraction["messages"][0]["content"].get<std::string>().starts_with("You are a document analysis"));
  EXPECT_TRUE(extraction["messages"][1]["content"].get<std::string>().ends_with("\n\nQuery: How many items?"));
  const Json followup = Json::parse(requests[2]["body"].get<std::string>());
  // The tool's report travels back as a message with the tool role, and its end must be the
  // extraction's answer. The flag stays false if no such message is found.
  bool answered = false;
  for (const auto& message : followup["messages"])
    if (message["role"] == "tool")
      answered = message["content"].get<std::string>().ends_with("\n## Query Answer\n\nTwo items.\n");
  EXPECT_TRUE(answered) << followup.dump();

  // The same lookup on an agent with the tool turned off must find nothing, which shows that the
  // setting reaches the session's tool list.
  auto off = make_agent("agentic_parse {\n  enabled = false\n}\n");
  names = off->session_blocking(workspace.path().string(), {})->tool_names();
  EXPECT_EQ(std::find(names.begin(), names.end(), "agentic_parse"), names.end());
}

}  // namespace
}  // namespace uruz
