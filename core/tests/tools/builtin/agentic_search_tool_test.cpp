// The agentic search over a real workspace: a git repository made by git, with an
// ignore file, a hidden directory, twin files of different kinds, a docx written by
// python-docx, and links that stay inside the workspace or lead out of it.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../../default_parser/doc_fixtures.hpp"
#include "default_parser/default_parser.hpp"
#include "document_parser/document_parser.hpp"
#include "error.hpp"
#include "session/session_fixture.hpp"
#include "tools/agentic_search_config.hpp"
#include "tools/builtin/agentic_search.hpp"
#include "tools/builtin/agentic_search_workspace.hpp"
#include "tools/builtin/agentic_tools.hpp"
#include "tools/builtin/tool_runner.hpp"
#include "tools/executor.hpp"
#include "tools/registry.hpp"
#include "tools/temp_tree.hpp"
#include "tools/tool_services.hpp"

namespace uruz {
namespace {

using testing::TempTree;

// The hit is on the middle line, so a context line shows on either side. Three files share this
// text, which leaves the file kind as the only thing that can rank them.
constexpr const char* kQuayText = "first line\nthe quay wall\nlast line\n";

// Writes the workspace into `tree`; `outside` holds the file the escaping links name.
void make_workspace(const TempTree& tree, const TempTree& outside) {
  const std::string init = fmt::format("git init -q '{}'", tree.root());
  // A fatal assertion needs a function returning void and leaves only that function. Since SetUp
  // is the caller, the test framework then skips the test body, so no test runs on a half-made
  // workspace.
  ASSERT_EQ(std::system(init.c_str()), 0) << init;
  tree.write(".gitignore", "ignored.rs\n");
  tree.write("ignored.rs", "a lantern in the ignored file\n");
  tree.write(".hidden/cave.rs", "a lantern in the hidden directory\n");
  tree.write("quay.rs", kQuayText);
  tree.write("notes/quay.txt", kQuayText);
  tree.write("README.MD", kQuayText);
  // Hits on the first and the last line make the context run past both ends of the file.
  tree.write("ends.txt", "bollard first\nmid\nmid2\nbollard last\n");
  std::string thirty;
  // Thirty matching lines exceed the twenty kept for a file, and the ten others make the file's
  // length differ from its number of matches.
  for (int i = 1; i <= 40; ++i) thirty += fmt::format("{} {}\n", i <= 30 ? "gantry" : "other", i);
  tree.write("thirty.rs", thirty);
  tree.write("data/target.rs", "beacon inside\n");
  tree.symlink("data/target.rs", "inside.rs");
  outside.write("secret.rs", "beacon outside\n");
  tree.symlink(outside.path("secret.rs"), "outside.rs");
  // The relative target is resolved from the workspace root, so it reaches the secret only while
  // both trees lie in the same parent directory. Elsewhere the link would dangle and prove nothing
  // about escaping.
  tree.symlink(fmt::format("../{}/secret.rs", std::filesystem::path(outside.root()).filename().string()), "escape.rs");
  tree.write("small.txt", "oversize\n");
  // The keyword stands at the very start, and the filler brings the file above 2 MiB, so a missing
  // result comes from the size and not from the text.
  tree.write("big.txt", "oversize\n" + std::string(size_t{2} * 1048576, 'x') + "\n");
  // The bytes ff and fe never occur in UTF-8, so the file cannot pass for text. The explicit
  // length covers eight letters, the two bytes and the newline.
  tree.write("blob.bin", std::string("oversize\xff\xfe\n", 11));
  std::filesystem::copy_file(testing::made_docs_dir("make_zip_docs.py", "word") / "words.docx",
                             tree.path("words.docx"));
}

class AgenticSearchWorkspace : public ::testing::Test {
 protected:
  void SetUp() override { make_workspace(tree, outside); }

  // Makes a new tool for each call, without a configuration, so the built-in defaults apply.
  // Passing a null `parsers` searches without document parsers.
  ToolOutput search(Json args, std::shared_ptr<const DocumentParserRegistry> parsers = registry()) {
    AgenticSearchTool tool(nullptr, std::move(parsers));
    return testing::run_tool(tool, std::move(args), ToolContext(tree.root()));
  }

  // The registry is built on the first call and shared by the later ones; being const, it cannot
  // carry changes from one test into another.
  static std::shared_ptr<const DocumentParserRegistry> registry() {
    static auto standard = std::make_shared<const DocumentParserRegistry>(DocumentParserRegistry::standard());
    return standard;
  }

  // The paths of the "─── {path} (" headers, in order.
  std::vector<std::string> listed(const std::string& content) const {
    std::vector<std::string> paths;
    std::istringstream in(content);
    // Each dash takes three bytes in UTF-8, so the prefix is 3 × 3 + 1 = 10 bytes long, and the
    // path's length is the position of " (" less 10. A path that itself holds " (" would be cut
    // short.
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("─── ")) paths.push_back(line.substr(std::string("─── ").size(), line.find(" (") - 10));
    return paths;
  }

  // Results carry the full path below the tree's root, so expected paths are built in the same
  // way.
  std::string at(const std::string& relative) const { return tree.path(relative); }

  // Two separate trees, so that a link from `tree` into `outside` really leaves the workspace.
  TempTree tree;
  TempTree outside;
};

// One hit in three lines gives 1/√3 = 0.577, which is multiplied by 1.2 for code, 0.9 for docs and
// 0.8 for other files: 0.69, 0.52 and 0.46. README.MD ranks as a plain file because of its
// upper-case extension. An extra blank line separates the files but does not follow the last one.
TEST_F(AgenticSearchWorkspace, FastModeRanksCodeAboveDocsAboveOtherFiles) {
  auto out = search({{"query", "quay"}});
  EXPECT_TRUE(out.success);
  const std::string block = "  first line\n▶ L2: the quay wall\n  last line\n\n";
  EXPECT_EQ(out.content, fmt::format("Found 3 file(s) matching \"quay\"\n\n"
                                     "─── {} (code, relevance: 0.69) ───\n{}\n"
                                     "─── {} (docs, relevance: 0.52) ───\n{}\n"
                                     "─── {} (file, relevance: 0.46) ───\n{}",
                                     at("quay.rs"), block, at("notes/quay.txt"), block, at("README.MD"), block));
  EXPECT_EQ(out.metadata, (Json{{"result_count", 3}, {"keywords", {"quay"}}, {"mode", "fast"}}));
}

// The score counts the twenty kept matches, not all thirty: 20/√40 × 1.2 = 3.79. The closing note
// also starts from the kept ones, so it says 15 and not 25.
TEST_F(AgenticSearchWorkspace, KeepsTwentyMatchLinesPrintsFiveAndClipsContext) {
  auto thirty = search({{"query", "gantry"}});
  EXPECT_EQ(thirty.content, fmt::format("Found 1 file(s) matching \"gantry\"\n\n"
                                        "─── {} (code, relevance: 3.79) ───\n"
                                        "▶ L1: gantry 1\n  gantry 2\n  gantry 3\n\n"
                                        "  gantry 1\n▶ L2: gantry 2\n  gantry 3\n  gantry 4\n\n"
                                        "  gantry 1\n  gantry 2\n▶ L3: gantry 3\n  gantry 4\n  gantry 5\n\n"
                                        "  gantry 2\n  gantry 3\n▶ L4: gantry 4\n  gantry 5\n  gantry 6\n\n"
                                        "  gantry 3\n  gantry 4\n▶ L5: gantry 5\n  gantry 6\n  gantry 7\n\n"
                                        "  ... 15 more matches\n",
                                        at("thirty.rs")));
  // The printed text stops at five matches, so the cap of twenty is checked on the search function
  // itself. `lines` still holds the whole file, which the deep mode needs for its windows.
  auto matches = search_workspace(tree.root(), {"gantry"}, 10, std::nullopt, 2, registry().get());
  ASSERT_EQ(matches.size(), 1u);
  ASSERT_EQ(matches[0].matches.size(), 20u);
  EXPECT_EQ(matches[0].matches.back().line_number, 20u);
  EXPECT_EQ(matches[0].lines.size(), 40u);

  const std::string ends_text = fmt::format(
      "Found 1 file(s) matching \"bollard\"\n\n"
      "─── {} (docs, relevance: 0.90) ───\n"
      "▶ L1: bollard first\n  mid\n  mid2\n  bollard last\n\n"
      "  bollard first\n  mid\n  mid2\n▶ L4: bollard last\n\n",
      at("ends.txt"));
  // A context of 3 already covers the four-line file. The largest 64-bit value must print the
  // same, which fails if line number plus context wraps around.
  for (uint64_t context : {uint64_t{3}, UINT64_MAX})
    EXPECT_EQ(search({{"query", "bollard"}, {"context_lines", context}}).content, ends_text) << context;
}

TEST_F(AgenticSearchWorkspace, LinesWithMoreKeywordsAreKeptFirstThenLineOrder) {
  std::string text;
  for (int i = 1; i <= 25; ++i) text += "winch\n";
  text += "winch hoist\n";
  tree.write("winches.rs", text);
  auto matches = search_workspace(tree.root(), {"winch", "hoist"}, 10, std::nullopt, 0, registry().get());
  ASSERT_EQ(matches.size(), 1u);
  std::vector<size_t> numbers;
  for (const auto& m : matches[0].matches) numbers.push_back(m.line_number);
  std::vector<size_t> want;
  for (size_t n = 1; n <= 19; ++n) want.push_back(n);
  want.push_back(26);
  EXPECT_EQ(numbers, want);
  // Both keywords are covered: 1 × 20/√26 × 1.2.
  EXPECT_FLOAT_EQ(matches[0].relevance, 20.0f / std::sqrt(26.0f) * 1.2f);
}

TEST_F(AgenticSearchWorkspace, KeywordsMatchLiterallyInAnyCase) {
  tree.write("calls.rs", "fooxbar()\nreturn FOO.BAR();\nfoo.bar\n");
  auto matches = search_workspace(tree.root(), {"foo.bar"}, 10, std::string("calls.rs"), 0, registry().get());
  ASSERT_EQ(matches.size(), 1u);
  std::vector<size_t> numbers;
  for (const auto& m : matches[0].matches) numbers.push_back(m.line_number);
  EXPECT_EQ(numbers, (std::vector<size_t>{2, 3}));
}

// One keyword may be a part of another, in either order in the list, and a file with just the
// shorter one must still be found. In the third case lone.rs is rightly absent, as it holds
// neither phrase.
TEST_F(AgenticSearchWorkspace, FindsFilesHoldingOnlyOneOfKeywordsThatOverlap) {
  tree.write("lone.rs", "quay\n");
  tree.write("wall.rs", "QUAY WALL\n");
  tree.write("strasse.rs", "STRASSE\n");
  struct Case {
    std::vector<std::string> keywords;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {{"quay wall", "quay"}, {"lone.rs", "wall.rs"}},
           {{"quay", "quay wall"}, {"lone.rs", "wall.rs"}},
           {{"wall quay", "quay wall"}, {"wall.rs"}},
           {{"strasse", "stra"}, {"strasse.rs"}},
       }) {
    std::vector<std::string> found;
    // The workspace's own quay.rs matches most of these keywords too and is left out. Names are
    // sorted because results come by relevance.
    for (const auto& match : search_workspace(tree.root(), c.keywords, 10, std::string("*.rs"), 0, registry().get()))
      if (match.path != at("quay.rs")) found.push_back(std::filesystem::path(match.path).filename().string());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.want) << c.keywords.front();
  }
}

// The ignored file contains the keyword as well, so only the ignore rule keeps it out. The second
// check makes sure its name appears nowhere in the output, not just in no header.
TEST_F(AgenticSearchWorkspace, HonoursIgnoreFilesButSearchesHiddenDirectories) {
  auto out = search({{"query", "lantern"}});
  EXPECT_EQ(listed(out.content), std::vector<std::string>{at(".hidden/cave.rs")});
  EXPECT_EQ(out.content.find("ignored.rs"), std::string::npos);
}

// A pattern without a slash is held against the file name alone, so "*.{txt,MD}" finds
// notes/quay.txt in its subdirectory. "[quay" has an unclosed bracket; it is then dropped and all
// three files are listed, instead of none.
TEST_F(AgenticSearchWorkspace, IncludeFiltersFileNamesUnlessItDoesNotCompile) {
  struct Case {
    std::string include;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {"*.rs", {at("quay.rs")}},
           {"*.{txt,MD}", {at("notes/quay.txt"), at("README.MD")}},
           {"[quay", {at("quay.rs"), at("notes/quay.txt"), at("README.MD")}},
       })
    EXPECT_EQ(listed(search({{"query", "quay"}, {"include", c.include}}).content), c.want) << c.include;
}

TEST_F(AgenticSearchWorkspace, IncludeWithASlashMatchesThePathBelowTheWorkspace) {
  tree.write("notes/deep/more/quay.txt", kQuayText);
  struct Case {
    std::string include;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {"**/*.txt", {at("notes/quay.txt"), at("notes/deep/more/quay.txt")}},
           {"**/*.rs", {at("quay.rs")}},
           {"notes/*.txt", {at("notes/quay.txt")}},
           {"notes/**/*.txt", {at("notes/quay.txt"), at("notes/deep/more/quay.txt")}},
           {"docs/**/*.txt", {}},
       }) {
    auto found = listed(search({{"query", "quay"}, {"include", c.include}}).content);
    std::sort(found.begin(), found.end());
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(found, want) << c.include;
  }
  EXPECT_EQ(search({{"query", "quay"}, {"mode", "filename_only"}, {"include", "**/*.rs"}}).content, at("quay.rs"));
  // A link is selected by its own path.
  EXPECT_EQ(search({{"query", "inside"}, {"mode", "filename_only"}, {"include", "**/inside.rs"}}).content,
            at("inside.rs"));
  // inside.rs leads to data/target.rs, yet the pattern for data does not select it, and the
  // target's own name lacks the query.
  EXPECT_EQ(search({{"query", "inside"}, {"mode", "filename_only"}, {"include", "data/*.rs"}}).content,
            "No files found matching: inside");
}

TEST_F(AgenticSearchWorkspace, ReadsDocumentsThroughTheParsersAsRenderedLines) {
  auto matches = search_workspace(tree.root(), {"timber"}, 10, std::nullopt, 2, registry().get());
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].path, at("words.docx"));
  std::vector<std::string> head;
  for (size_t i = 0; i < 4; ++i) head.emplace_back(matches[0].lines[i]);
  EXPECT_EQ(head, (std::vector<std::string>{"# words.docx", "[loc] source=word/document.xml, ordinal=1",
                                            "[heading] word/document.xml", "Short title"}));
  ASSERT_EQ(matches[0].matches.size(), 1u);
  const MatchLine& hit = matches[0].matches[0];
  EXPECT_EQ(hit.text, "The crews moved grain, timber and machine parts through the docks.");
  EXPECT_EQ(hit.line_number, 19u);
  EXPECT_EQ(hit.context_before,
            (std::vector<std::string>{"[loc] source=word/document.xml, ordinal=6", "[paragraph] word/document.xml"}));
  // The rendered lines are searched too: the block labels name the member.
  auto labels = search_workspace(tree.root(), {"header1.xml"}, 10, std::nullopt, 0, registry().get());
  ASSERT_EQ(labels.size(), 1u);
  // As in the head above, a block names its member twice, once in the location line and once in
  // the label.
  EXPECT_EQ(labels[0].matches.size(), 2u);
}

// Three files hold the keyword. big.txt is left out for its size and blob.bin because it is not
// UTF-8, which leaves small.txt.
TEST_F(AgenticSearchWorkspace, WithoutParsersSkipsLargeAndBinaryFiles) {
  auto plain = search({{"query", "oversize"}}, nullptr);
  EXPECT_EQ(listed(plain.content), std::vector<std::string>{at("small.txt")});
  // Without parsers every UTF-8 file is text, whatever its extension.
  tree.write("notes.weird", "oversize\n");
  EXPECT_EQ(listed(search({{"query", "oversize"}}, nullptr).content).size(), 2u);
}

// Runs with and without parsers, because the rule on links must hold on both paths. The link and
// its target are listed as two results, each under its own path. The two escaping links, one
// absolute and one relative, are both left out.
TEST_F(AgenticSearchWorkspace, FollowsLinksOnlyWhileTheyStayInsideTheWorkspace) {
  for (const auto& parsers : {registry(), std::shared_ptr<const DocumentParserRegistry>()}) {
    auto found = listed(search({{"query", "beacon"}}, parsers).content);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{at("data/target.rs"), at("inside.rs")}));
  }
}

// The queries come up empty for different reasons: "zzz-not-there" has no hit, while "how" is a
// stop word and yields no keywords. The answer is the same for both, and the missing metadata sets
// it apart from a real result.
TEST_F(AgenticSearchWorkspace, NothingFoundIsASuccessWithoutMetadata) {
  for (const std::string mode : {"fast", "deep"}) {
    for (const std::string query : {"zzz-not-there", "how"}) {
      auto out = search({{"query", query}, {"mode", mode}});
      EXPECT_TRUE(out.success);
      EXPECT_EQ(out.content,
                fmt::format("No results found for: {}\n\nTry broader keywords or check the search path.", query));
      EXPECT_FALSE(out.metadata) << mode;
    }
  }
  auto none = search({{"query", "how"}, {"mode", "filename_only"}});
  EXPECT_TRUE(none.success);
  EXPECT_EQ(none.content, "No files found matching: how");
  EXPECT_FALSE(none.metadata);
}

// The failure arrives as an exception and not as an output with success unset, so a call that
// returns normally is reported as a test failure.
TEST_F(AgenticSearchWorkspace, AQueryThatIsNotTextFailsTheCall) {
  for (const Json& args : {Json::object(), Json{{"query", 1}}}) {
    try {
      search(args);
      ADD_FAILURE() << args.dump();
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "query parameter is required");
    }
  }
}

// README.MD contains "quay" but does not carry it in its name, so it is not listed. The order of
// the walk depends on the file system, so the lines are sorted before comparing.
TEST_F(AgenticSearchWorkspace, FilenameModeListsMatchingNamesInWalkOrder) {
  auto out = search({{"query", "quay"}, {"mode", "filename"}});
  EXPECT_TRUE(out.success);
  std::vector<std::string> paths;
  std::istringstream in(out.content);
  for (std::string line; std::getline(in, line);) paths.push_back(line);
  EXPECT_FALSE(out.content.ends_with("\n"));
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{at("notes/quay.txt"), at("quay.rs")}));
  EXPECT_EQ(out.metadata, (Json{{"result_count", 2}, {"mode", "filename_only"}}));

  // A limit of 0 still lists one name here, unlike in deep mode, where it finds nothing. Either
  // file may come first in the walk, so both are accepted.
  auto one = search({{"query", "quay"}, {"mode", "filename_only"}, {"max_results", 0}});
  EXPECT_EQ(one.metadata, (Json{{"result_count", 1}, {"mode", "filename_only"}}));
  EXPECT_TRUE(one.content == at("quay.rs") || one.content == at("notes/quay.txt")) << one.content;

  EXPECT_EQ(search({{"query", "quay"}, {"mode", "filename_only"}, {"include", "*.txt"}}).content, at("notes/quay.txt"));
  EXPECT_EQ(search({{"query", "cave"}, {"mode", "filename_only"}}).content, at(".hidden/cave.rs"));
  EXPECT_EQ(search({{"query", "ignored"}, {"mode", "filename_only"}}).content, "No files found matching: ignored");
  // A link counts when it leads to a file inside the workspace.
  EXPECT_EQ(search({{"query", "inside"}, {"mode", "filename_only"}}).content, at("inside.rs"));
  EXPECT_EQ(search({{"query", "outside"}, {"mode", "filename_only"}}).content, "No files found matching: outside");
}

TEST_F(AgenticSearchWorkspace, DeepModeRanksEvidenceRegionsFromTwiceThePool) {
  auto out = search({{"query", "bollard"}, {"mode", "deep"}});
  EXPECT_TRUE(out.success);
  // Two hits in four lines: σ 2; every line is reached from line 1 first.
  EXPECT_EQ(out.content, fmt::format("Deep search found 1 evidence region(s) for \"bollard\"\n\n"
                                     "\n━━━ {} (docs, evidence: 1.266) ━━━\n"
                                     "▶ L   1: bollard first\n"
                                     "  L   2: mid\n"
                                     "  L   3: mid2\n"
                                     "  L   4: bollard last\n"
                                     "\n",
                                     at("ends.txt")));
  EXPECT_EQ(out.metadata,
            (Json{{"result_count", 1}, {"initial_pool_size", 1}, {"keywords", {"bollard"}}, {"mode", "deep"}}));
  // With a limit of 1 the first pass collects two of the three matching files, and the ranking
  // then keeps one, so the two counts in the metadata differ.
  auto cut = search({{"query", "quay"}, {"mode", "deep"}, {"max_results", 1}});
  EXPECT_EQ(cut.metadata,
            (Json{{"result_count", 1}, {"initial_pool_size", 2}, {"keywords", {"quay"}}, {"mode", "deep"}}));
  EXPECT_NE(cut.content.find(at("quay.rs")), std::string::npos);
  // A limit whose double does not fit still keeps every region.
  auto all = search({{"query", "quay"}, {"mode", "deep"}, {"max_results", uint64_t{1} << 63}});
  ASSERT_TRUE(all.metadata) << all.content;
  EXPECT_EQ(all.metadata->at("initial_pool_size"), 3);
  // Twice nothing is an empty pool, so the call ends in the ordinary message for no results.
  auto zero = search({{"query", "quay"}, {"mode", "deep"}, {"max_results", 0}});
  EXPECT_EQ(zero.content, "No results found for: quay\n\nTry broader keywords or check the search path.");
}

// Lines are cut after 500 characters, and the rest is counted. "needle " and 300000 letters make
// 300007, which leaves 299507; the context line has 300000 and leaves 299500. In the document, 20
// × 1048576 + 7 characters leave 20971027.
TEST(AgenticSearchLongLines, MatchingAndContextLinesAreCutToTheShownWidth) {
  // A document whose one paragraph is a 20 MiB line, and a text file of two
  // long lines: every printed line is cut, in both listing modes.
  TempTree tree;
  std::filesystem::copy_file(testing::made_docs_dir("make_zip_docs.py", "hostile") / "line.docx",
                             tree.path("line.docx"));
  tree.write("long.txt", std::string(300000, 'y') + "\nneedle " + std::string(300000, 'z') + "\n");
  auto parsers = std::make_shared<const DocumentParserRegistry>(DocumentParserRegistry::standard());
  for (const char* mode : {"fast", "deep"}) {
    AgenticSearchTool tool(nullptr, parsers);
    ToolOutput out = testing::run_tool(tool, Json{{"query", "needle"}, {"mode", mode}}, ToolContext(tree.root()));
    ASSERT_TRUE(out.success) << mode;
    // A handful of lines of about 500 characters fits well below this bound, while a single uncut
    // line would break it many times over.
    EXPECT_LT(out.content.size(), 8000u) << mode;
    EXPECT_NE(out.content.find("needle xxx"), std::string::npos) << mode;
    EXPECT_NE(out.content.find("x … [20971027 more characters]\n"), std::string::npos) << mode;
    EXPECT_NE(out.content.find("z … [299507 more characters]\n"), std::string::npos) << mode;
    EXPECT_NE(out.content.find("y … [299500 more characters]\n"), std::string::npos) << mode;  // context
  }
}

// Comparing the count with the one before the call shows that enabling adds exactly one tool, and
// that disabling adds none under any name.
TEST(RegisterAgenticTools, RegistersTheSearchToolOnlyWhenEnabled) {
  for (bool enabled : {false, true}) {
    ToolRegistry registry("/");
    const size_t before = registry.definitions().size();
    register_agentic_tools(registry, nullptr, enabled, false, ToolServices{});
    EXPECT_EQ(registry.get("agentic_search") != nullptr, enabled);
    EXPECT_EQ(registry.definitions().size(), before + (enabled ? 1 : 0));
  }
}

// Adds nothing to the session fixture and only gives the test below its own suite name.
class AgenticSearchSession : public testing::SessionFixture {};

TEST_F(AgenticSearchSession, SessionsOfferItUnlessTheConfigurationTurnsItOff) {
  workspace.write("notes/a.md", "the quay wall\n");
  auto session = open();
  auto names = session->tool_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "agentic_search"), names.end());
  // The session's settings reach the tool: a configured default mode.
  auto deep = make_agent("agentic_search {\n  default_mode = \"filename_only\"\n}\n");
  auto result = runtime::block_on(deep->session_blocking(workspace.path().string(), {})
                                      ->parts()
                                      .tool_executor->execute("agentic_search", Json{{"query", "a.md"}}));
  EXPECT_EQ(result.metadata, (Json{{"result_count", 1}, {"mode", "filename_only"}}));
  // Turning the tool off removes it from the names a session offers, so it is already missing
  // before any call is tried.
  auto off = make_agent("agentic_search {\n  enabled = false\n}\n");
  names = off->session_blocking(workspace.path().string(), {})->tool_names();
  EXPECT_EQ(std::find(names.begin(), names.end(), "agentic_search"), names.end());
}

}  // namespace
}  // namespace uruz
