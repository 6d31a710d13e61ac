/*
 * Checks that path permissions hold for the file a path reaches, not just for the path as written.
 * A fixture builds a workspace with links to a directory of secrets. The first test looks at the
 * two spellings derived from a call's arguments, and the second runs the real file tools with deny
 * rules on the secrets while most calls go through a link.
 */
#include "tools/path_permissions.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builtin/tool_runner.hpp"
#include "permissions/policy.hpp"
#include "temp_dir.hpp"
#include "tools/builtin/edit.hpp"
#include "tools/builtin/glob.hpp"
#include "tools/builtin/grep.hpp"
#include "tools/builtin/ls.hpp"
#include "tools/builtin/patch.hpp"
#include "tools/builtin/read.hpp"
#include "tools/builtin/write.hpp"

namespace uruz {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_tool;

// The patch and edit rows quote this text, so a change here has to be made there too.
constexpr const char* kSecret = "SECRET-VALUE\n";

// A workspace with "secrets/key.txt" and "secrets/more/", a link "pub" to "secrets", a link "docs/leak"
// to it inside an ordinary directory, and a link "out" that leads out.
class PathPermissions : public ::testing::Test {
 protected:
  // The files come first because a link inside docs needs that directory to exist. A relative link
  // target is resolved from the link's own directory, hence "secrets" for pub but "../secrets" for
  // docs/leak.
  void SetUp() override {
    dir_.write("ws/secrets/key.txt", kSecret);
    dir_.write("ws/secrets/more/other.txt", kSecret);
    dir_.write("ws/docs/readme.md", "read me\n");
    dir_.write("elsewhere/x", "x\n");
    fs::create_directory_symlink("secrets", ws_ / "pub");
    fs::create_directory_symlink("../secrets", ws_ / "docs/leak");
    fs::create_directory_symlink(dir_ / "elsewhere", ws_ / "out");
  }

  // Must be declared before ws_, whose initializer reads it.
  testing::TempDir dir_;
  fs::path ws_ = dir_ / "ws";
};

// The written form is cleaned and made relative to the workspace but keeps the links; the reached
// form resolves them. Parts that do not exist yet are kept: "pub/deeper/new.txt" reaches
// "secrets/deeper/new.txt". For glob the path is also put before the pattern. A link that leaves
// the workspace keeps its written spelling in both.
TEST_F(PathPermissions, APathIsSpelledAsWrittenAndByTheFileItReaches) {
  struct Case {
    std::string tool;
    Json args;
    Json written, reached;
  };
  const std::vector<Case> cases = {
      {"read", Json{{"file_path", "./pub/key.txt"}}, Json{{"file_path", "pub/key.txt"}},
       Json{{"file_path", "secrets/key.txt"}}},
      {"write", Json{{"file_path", "pub/deeper/new.txt"}}, Json{{"file_path", "pub/deeper/new.txt"}},
       Json{{"file_path", "secrets/deeper/new.txt"}}},
      {"ls", Json{{"path", (ws_ / "docs/leak").string()}}, Json{{"path", "docs/leak"}}, Json{{"path", "secrets"}}},
      {"glob", Json{{"pattern", "*"}, {"path", "pub"}}, Json{{"pattern", "pub/*"}, {"path", "pub"}},
       Json{{"pattern", "secrets/*"}, {"path", "secrets"}}},
      {"read", Json{{"file_path", "out/x"}}, Json{{"file_path", "out/x"}}, Json{{"file_path", "out/x"}}},
      {"read", Json{{"file_path", "docs/readme.md"}}, Json{{"file_path", "docs/readme.md"}},
       Json{{"file_path", "docs/readme.md"}}},
  };
  for (const auto& c : cases) {
    PathSpellings spelled = spell_paths(c.tool, c.args, ws_);
    EXPECT_EQ(spelled.written, c.written) << c.args.dump();
    EXPECT_EQ(spelled.reached, c.reached) << c.args.dump();
  }
}

TEST_F(PathPermissions, EveryFileToolIsRefusedWhatItOpensThroughALink) {
  // The tools are called as a run calls them after admitting the call: a link that
  // is there by the time the tool opens the path leads it into what is denied.
  auto policy = std::make_shared<PermissionPolicy>(PermissionPolicy::permissive());
  // The rules name only secrets, never pub, so they bite only if the tools check the reached path.
  // The grep rule has a part before the path too, and its path part has to cover both "secrets"
  // and "secrets/key.txt".
  for (const char* rule : {"read(secrets/**)", "write(secrets/**)", "edit(secrets/**)", "patch(secrets/**)",
                           "ls(secrets/**)", "grep(** secrets**)", "glob(secrets/**)"})
    policy->deny.emplace_back(rule);
  ToolContext ctx(ws_);
  ctx.opened_path_rules = with_checker(nullptr, ws_, policy);

  ReadTool read;
  WriteTool write;
  EditTool edit;
  PatchTool patch;
  LsTool ls;
  GrepTool grep;
  GlobTool glob;
  struct Case {
    // Points at the tool objects above, which the table does not own.
    Tool* tool;
    Json args;
    std::string reached;  // empty: the call runs
  };
  // Writing "pub/new.txt" tests a target that does not exist yet: the link in its parent must
  // still be resolved for the rule to apply.
  const std::vector<Case> cases = {
      {&read, Json{{"file_path", "pub/key.txt"}}, "secrets/key.txt"},
      {&write, Json{{"file_path", "pub/key.txt"}, {"content", "pwned\n"}}, "secrets/key.txt"},
      {&write, Json{{"file_path", "pub/new.txt"}, {"content", "pwned\n"}}, "secrets/new.txt"},
      {&edit, Json{{"file_path", "pub/key.txt"}, {"old_string", "SECRET"}, {"new_string", "pwned"}}, "secrets/key.txt"},
      {&patch, Json{{"file_path", "pub/key.txt"}, {"diff", "@@ -1 +1 @@\n-SECRET-VALUE\n+pwned\n"}}, "secrets/key.txt"},
      {&ls, Json{{"path", "pub/more"}}, "secrets/more"},
      {&grep, Json{{"pattern", "SECRET"}, {"path", "pub/key.txt"}}, "secrets/key.txt"},
      {&grep, Json{{"pattern", "SECRET"}, {"path", "pub"}}, "secrets"},
      {&glob, Json{{"pattern", "*"}, {"path", "pub"}}, "secrets"},
      {&read, Json{{"file_path", "docs/readme.md"}}, ""},
      {&write, Json{{"file_path", "docs/new.md"}, {"content", "new\n"}}, ""},
      {&ls, Json{{"path", "docs"}}, ""},
      // The walk enters no link: the file behind docs/leak is never opened.
      {&grep, Json{{"pattern", "SECRET"}, {"path", "docs"}}, ""},
      {&glob, Json{{"pattern", "leak/*"}, {"path", "docs"}}, ""},
  };
  for (const auto& c : cases) {
    ToolOutput out = run_tool(*c.tool, c.args, ctx);
    const std::string call = c.tool->name() + " " + c.args.dump();
    if (c.reached.empty()) {
      EXPECT_TRUE(out.success) << call << ": " << out.content;
    } else {
      EXPECT_FALSE(out.success) << call;
      EXPECT_EQ(out.content, "Permission denied: Tool '" + c.tool->name() +
                                 "' is blocked by permission policy (the path reaches " + c.reached + ").")
          << call;
    }
    // Applies to calls that succeed as well: the grep in docs may run but must not show text from
    // behind docs/leak.
    EXPECT_EQ(out.content.find("SECRET-VALUE"), std::string::npos) << call;
  }
  // A refusal message alone does not prove that nothing was written, so the disk is checked after
  // all calls: the key is unchanged and the new file was not created.
  EXPECT_EQ(read_file(ws_ / "secrets/key.txt"), kSecret);
  EXPECT_FALSE(fs::exists(ws_ / "secrets/new.txt"));
}

}  // namespace
}  // namespace uruz
