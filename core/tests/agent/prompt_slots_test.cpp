/*
 * Checks the pieces of text that are put before the model: the system prompt built from the core
 * text and optional slots, the project hint derived from marker files in a directory, and the XML
 * form of context items. Most expectations are exact strings, so a change of wording or spacing in
 * the code has to be repeated here.
 */
#include "agent/prompt_slots.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "context/provider.hpp"

namespace uruz {
namespace {

namespace fs = std::filesystem;

// Moves on by one character after each match, so overlapping matches count: "aa" occurs twice in
// "aaa".
size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(SystemPromptSlots, NoSlotsGiveTheCoreTextWithoutItsLastLineFeed) {
  const std::string& core = core_system_prompt();
  ASSERT_EQ(core.back(), '\n');
  EXPECT_EQ(SystemPromptSlots{}.build(), core.substr(0, core.size() - 1));
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(core.rfind("You are RIR Uruz, an expert AI coding agent. You operate in an agentic loop: you\n", 0), 0u);
  EXPECT_EQ(count(core, "## Response Format"), 1u);
  EXPECT_EQ(count(core, "\xE2\x80\x94"), 3u);  // three em dashes
  // The counts pin the shape of the core text; adding or removing a line there must change this
  // number.
  EXPECT_EQ(count(core, "\n"), 52u);
}

// The role replaces the opening sentence up to its full stop, and the three dots that close the
// given role come out as one.
TEST(SystemPromptSlots, SlotsReplaceAndAppendInOrder) {
  SystemPromptSlots role;
  role.role = "You are a careful reviewer...";
  std::string r = role.build();
  EXPECT_EQ(
      r.rfind("You are a careful reviewer. You operate in an agentic loop: you\nthink, use tools, observe results, "
              "and keep working until the task is fully complete.\n## Core Behaviour",
              0),
      0u);

  SystemPromptSlots all;
  all.guidelines = "G";
  all.response_style = "Terse.";
  all.extra = "X";
  // A given response style removes the core's own section, so the heading still occurs once. The
  // new section follows the core, then come the guidelines, then the extra text without a heading.
  std::string a = all.build();
  EXPECT_EQ(count(a, "## Response Format"), 1u);
  EXPECT_EQ(count(a, "Before every tool call"), 0u);
  auto core_end = a.find("not what you plan to do.");
  ASSERT_NE(core_end, std::string::npos);
  EXPECT_EQ(a.substr(core_end), "not what you plan to do.\n\n## Response Format\n\nTerse.\n\n## Guidelines\n\nG\n\nX");
}

// The kind follows a fixed order of markers, not the order in which files were made: a solution
// file wins over Cargo.toml, and CMakeLists.txt over Makefile.
TEST(ProjectHint, FollowsTheMarkerOrder) {
  struct Case {
    std::vector<std::string> files;
    std::string kind;  // empty: no hint
  };
  const Case cases[] = {
      {{"Cargo.toml", "app.sln"}, "C# / .NET"}, {{"package.json", "pyproject.toml"}, "Node.js / TypeScript"},
      {{"requirements.txt"}, "Python"},         {{"Makefile", "CMakeLists.txt"}, "C / C++"},
      {{"Makefile"}, "C / C++ (or generic)"},   {{"README.md"}, ""},
  };
  for (const auto& c : cases) {
    fs::path dir = fs::temp_directory_path() / ("uruz-hint-" + std::to_string(::getpid()) + "-" + c.files[0]);
    fs::create_directories(dir);
    for (const auto& f : c.files) std::ofstream(dir / f) << "x";
    std::string hint = project_hint(dir.string());
    if (c.kind.empty()) {
      EXPECT_EQ(hint, "");
    } else {
      EXPECT_EQ(hint.rfind("## Project Context\n\nThis is a **" + c.kind + "** project. ", 0), 0u) << hint;
    }
    // Two cases begin with Makefile and so share one directory name. Without this clean-up the
    // CMakeLists.txt of the first would decide the second.
    fs::remove_all(dir);
  }
}

// The source attribute is left out while no source is set. Items are joined by one blank line,
// with none after the last.
TEST(ContextItem, WritesItsXmlForm) {
  ContextItem item;
  item.content = "fact";
  item.type = ContextType::Memory;
  EXPECT_EQ(item.to_xml(), "<context type=\"Memory\">\nfact\n</context>");
  item.source = "db";
  ContextResult result;
  result.items = {item, item};
  EXPECT_EQ(
      result.to_xml(),
      "<context source=\"db\" type=\"Memory\">\nfact\n</context>\n\n<context source=\"db\" type=\"Memory\">\nfact\n</context>");
  auto q = ContextQuery::create("p");
  EXPECT_EQ(q.max_results, 10u);
  EXPECT_EQ(q.max_tokens, 4000u);
  EXPECT_EQ(q.context_types.size(), 1u);
}

}  // namespace
}  // namespace uruz
