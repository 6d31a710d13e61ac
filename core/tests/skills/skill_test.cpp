// Reading skills from their texts and files, and their tool allow-lists.
#include "skills/skill.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "error.hpp"
#include "file_io.hpp"
#include "tools/temp_dir.hpp"

namespace uruz {
namespace {

using testing::TempDir;

// Each defect makes parse return an empty result: no exception, and no skill with the faulty field
// left at its default.
TEST(SkillParse, RefusesEveryDefectOfTheFrontMatter) {
  struct Case {
    const char* why;
    const char* text;
  };
  // The closing marker is found by text, not by YAML rules. In the description "one --- two" the
  // front matter ends after "one ", which leaves an open quote and so a syntax error. A wrong type
  // in one field, such as tags given as one text, also refuses the whole skill.
  for (const auto& c : std::vector<Case>{
           {"only a closing marker", "name: a\n---\nBody"},
           {"empty front matter", "---\n---\nBody"},
           {"a description holding the marker", "---\nname: a\ndescription: \"one --- two\"\n---\nBody"},
           {"kind in capitals", "---\nname: a\nkind: Persona\n---\nBody"},
           {"kind unknown", "---\nname: a\nkind: helper\n---\nBody"},
           {"tags as one text", "---\nname: a\ntags: review\n---\nBody"},
           {"tags holding a map", "---\nname: a\ntags:\n  - {x: 1}\n---\nBody"},
           {"a key twice", "---\nname: a\nname: b\n---\nBody"},
           {"a name that is a map", "---\nname: {first: a}\n---\nBody"},
           {"a scalar document", "---\njust text\n---\nBody"},
           {"a sequence document", "---\n- a\n- b\n---\nBody"},
           {"a flag that is no boolean", "---\nname: a\ndisable-model-invocation: maybe\n---\nBody"},
           {"a syntax error", "---\nname: [a\n---\nBody"},
       }) {
    EXPECT_FALSE(Skill::parse(c.text)) << c.why;
  }
}

TEST(SkillParse, ReadsTheFieldsAndKeepsTheBodyWhole) {
  // The first marker need not open the text: the intro line before it is dropped. The keys content
  // and tools are accepted without effect, so the content comes from the body and not from the key
  // of that name.
  auto skill = Skill::parse(
      "Intro line.\n---\nname: a\ndescription: Does a\nallowed-tools: read(*), grep(*)\n"
      "disable-model-invocation: true\nkind: tool\nversion: 1.0.0\ncontent: ignored\n"
      "tools:\n  - name: x\n    parameters: {type: object, properties: {p: {type: string}}}\n"
      "---\n\n  Body\n\n---\n\nMore body.  \n");
  ASSERT_TRUE(skill);
  EXPECT_EQ(skill->name, "a");
  EXPECT_EQ(skill->description, "Does a");
  EXPECT_EQ(skill->allowed_tools, "read(*), grep(*)");
  EXPECT_TRUE(skill->disable_model_invocation);
  EXPECT_EQ(skill->kind, SkillKind::Tool);
  EXPECT_EQ(skill->version, "1.0.0");
  // The body is trimmed at both ends only. Markers after the second one are ordinary text, and the
  // blank lines around them stay.
  EXPECT_EQ(skill->content, "Body\n\n---\n\nMore body.");

  // A name alone is enough. The other fields take their defaults, and an empty body is no defect.
  auto plain = Skill::parse("---\nname: b\n---\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->kind, SkillKind::Instruction);
  EXPECT_EQ(plain->description, "");
  EXPECT_FALSE(plain->allowed_tools);
  EXPECT_FALSE(plain->version);
  EXPECT_EQ(plain->content, "");
  EXPECT_EQ(Skill::parse("---\nkind: persona\n---\nx")->kind, SkillKind::Persona);
}

TEST(SkillParse, ReadsScalarsAsTheirTextAndTagsInEitherForm) {
  struct Case {
    const char* front;
    std::string name;
    std::optional<std::string> version;
    std::vector<std::string> tags;
  };
  // Scalars keep their spelling: 1.0 stays "1.0" and is not shortened to 1, and 42 becomes "42".
  // The null sign ~ counts as an absent version. Tags read the same from a bracketed list and from
  // dashed lines.
  for (const auto& c : std::vector<Case>{
           {"name: 1.0\nversion: 1.0.0", "1.0", "1.0.0", {}},
           {"name: x\nversion: \"1.0.0\"\ntags: [parse, pdf]", "x", "1.0.0", {"parse", "pdf"}},
           {"name: x\nversion: ~\ntags:\n  - parse\n  - pdf", "x", std::nullopt, {"parse", "pdf"}},
           {"name: 42\ntags: []", "42", std::nullopt, {}},
       }) {
    auto skill = Skill::parse(std::string("---\n") + c.front + "\n---\nBody");
    ASSERT_TRUE(skill) << c.front;
    EXPECT_EQ(skill->name, c.name) << c.front;
    EXPECT_EQ(skill->version, c.version) << c.front;
    EXPECT_EQ(skill->tags, c.tags) << c.front;
  }
}

TEST(SkillFromFile, NamesANamelessSkillByItsStemAndRefusesWhatIsNoText) {
  TempDir dir;
  dir.write("review.md", "---\ndescription: Reviews\n---\nLook.");
  dir.write("SKILL.md", "---\ndescription: Marker\n---\nLook.");
  dir.write("named.md", "---\nname: given\n---\nLook.");
  // The stem is used only when the front matter gives no name, as named.md shows. SKILL.md gets no
  // special treatment here: it becomes "SKILL" and is not named after its directory.
  EXPECT_EQ(Skill::from_file(dir / "review.md").name, "review");
  EXPECT_EQ(Skill::from_file(dir / "SKILL.md").name, "SKILL");
  EXPECT_EQ(Skill::from_file(dir / "named.md").name, "given");

  // In UTF-8 the byte E9 opens a three-byte sequence, and the newline after it cannot continue
  // one. The front matter is otherwise valid, so the encoding alone causes the refusal.
  dir.write("latin1.md", "---\nname: caf\xE9\n---\nBody");
  try {
    Skill::from_file(dir / "latin1.md");
    ADD_FAILURE() << "invalid UTF-8 was read";
  } catch (const FileError& error) {
    EXPECT_STREQ(error.what(), "stream did not contain valid UTF-8");
  }
  dir.write("plain.md", "no front matter");
  try {
    Skill::from_file(dir / "plain.md");
    ADD_FAILURE() << "a text without front matter was read";
  } catch (const Error& error) {
    EXPECT_EQ(error.message(), "Failed to parse skill file");
  }
  EXPECT_THROW(Skill::from_file(dir / "missing.md"), FileError);
  // A named pipe is refused at once rather than waited on.
  ASSERT_EQ(::mkfifo((dir / "pipe.md").c_str(), 0600), 0);
  try {
    Skill::from_file(dir / "pipe.md");
    ADD_FAILURE() << "a named pipe was read";
  } catch (const FileError& error) {
    EXPECT_STREQ(error.what(), "not a regular file: a named pipe");
  }
}

// A file, or its front matter, one byte past its bound is refused as too large; one
// at the bound is read.
TEST(SkillFromFile, RefusesAFileOrFrontMatterPastItsBound) {
  TempDir dir;
  const std::string head = "---\nname: s\ndescription: ";
  const std::string tail = "\n---\n";
  struct Case {
    const char* what;
    std::string text;
    std::string refusal;  // "" when the file reads
  };
  // The front matter, trimmed, is the head less its "---\n", then the fill.
  const size_t front_fill = kMaxSkillFrontMatterBytes - (head.size() - 4);
  // The head is 25 bytes, 21 of them after its marker line. With a bound of 65536 the fill is
  // 65536 - 21 = 65515 bytes, and one more goes past it. The file cases keep the front matter at
  // 22 bytes, so only the total size can refuse them: the first fill brings the file exactly to
  // the bound, the second leaves out the "- 1" and ends one byte over.
  const std::vector<Case> cases = {
      {"front matter at its bound", head + std::string(front_fill, 'd') + tail + "Body", ""},
      {"front matter past it", head + std::string(front_fill + 1, 'd') + tail + "Body",
       "skill front matter larger than 65536 bytes"},
      {"file at its bound", head + "d" + tail + std::string(kMaxSkillFileBytes - head.size() - 1 - tail.size(), 'b'),
       ""},
      {"file past it", head + "d" + tail + std::string(kMaxSkillFileBytes - head.size() - tail.size(), 'b'),
       "skill file larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    dir.write("s.md", c.text);
    try {
      EXPECT_EQ(Skill::from_file(dir / "s.md").name, "s") << c.what;
      // Reached only when the file was read, so a case that expected a refusal fails here.
      EXPECT_EQ(c.refusal, "") << c.what;
    } catch (const SkillFileTooLarge& error) {
      EXPECT_EQ(error.message(), c.refusal) << c.what;
    }
  }
  // The front matter bound also holds in parse, which answers with an empty result where from_file
  // throws.
  EXPECT_FALSE(Skill::parse(head + std::string(front_fill + 1, 'd') + tail + "Body"));
}

TEST(ToolPermissionParse, CutsAtTheFirstOpeningAndTheLastClosingParenthesis) {
  struct Case {
    const char* text;
    std::optional<ToolPermission> want;
  };
  // In "a(b)c)" the first opening is at index 1 and the last closing at 5, so the pattern is
  // "b)c". Spaces around the tool and the pattern are trimmed, and text after the last closing is
  // ignored. In "read)(" the closing comes before the opening, so there is no entry.
  for (const auto& c : std::vector<Case>{
           {"read(*)", ToolPermission{"read", "*"}},
           {"  bash( git * )  ", ToolPermission{"bash", "git *"}},
           {"a(b)c)", ToolPermission{"a", "b)c"}},
           {"x(y) trailing", ToolPermission{"x", "y"}},
           {"read", std::nullopt},
           {"read)(", std::nullopt},
           {"read(", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(ToolPermission::parse(c.text), c.want) << c.text;
  }
}

TEST(SkillAllowList, AllowsOnlyToolsListedWithTheStarPattern) {
  // A null pointer leaves the list unset, which is a different state from an empty list.
  auto with = [](const char* allowed) {
    Skill skill;
    if (allowed) skill.allowed_tools = allowed;
    return skill;
  };
  struct Case {
    const char* allowed;
    const char* tool;
    bool want;
  };
  // A list with no valid entry restricts nothing, but one entry with another pattern does:
  // "bash(git *)" refuses read and even bash itself. The accented literals are split because a hex
  // escape takes in all hex digits that follow it, and "ad" would be read as part of it.
  for (const auto& c : std::vector<Case>{
           {nullptr, "anything", true},
           {"read, grep", "bash", true},  // bare names are no entries: nothing is restricted
           {"Read(*)", "read", true},
           {"Read(*)", "READ", true},
           {"Read(*)", "grep", false},
           {"bash(git *)", "bash", false},
           {"bash(git *)", "read", false},
           {"r\xC3\x89"
            "ad(*)",
            "r\xC3\xA9"
            "ad",
            false},  // only A to Z fold
       }) {
    // The message replaces a null list by "(none)", since streaming a null character pointer is
    // undefined.
    EXPECT_EQ(with(c.allowed).is_tool_allowed(c.tool), c.want) << (c.allowed ? c.allowed : "(none)") << " " << c.tool;
  }
  // The result is a set, so the repeated read(*) collapses and the blank piece between the commas
  // disappears.
  EXPECT_EQ(with("read(*), read(*) , ,grep(*)").parse_allowed_tools(),
            (std::set<ToolPermission>{{"grep", "*"}, {"read", "*"}}));
}

}  // namespace
}  // namespace uruz
