/*
 * Compiles path patterns and lists what they match in temporary directory trees. A helper
 * compiles, lists, strips the tree root and sorts, so tables can hold short relative paths. The
 * other tests cover patterns refused at compile time, symbolic links, and directories that cannot
 * be read.
 */
#include "tools/walk/path_glob.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "temp_tree.hpp"

namespace uruz::tools::walk {
namespace {

using testing::TempTree;

// The sorted paths below the tree root that `pattern` lists.
std::vector<std::string> listed(const TempTree& tree, const std::string& pattern, const std::string& base = "") {
  auto compiled = PathGlob::compile(pattern);
  if (auto* error = std::get_if<GlobSyntaxError>(&compiled)) {
    ADD_FAILURE() << pattern << ": " << error->text();
    return {};
  }
  std::vector<std::string> out;
  // An entry error fails the test here, so callers also prove that the listing met none.
  for (auto& path : std::get<PathGlob>(compiled).list(
           tree.path(base), [](const std::string& e) { ADD_FAILURE() << "unexpected entry error " << e; }))
    out.push_back(path.substr(tree.root().size() + 1));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PathGlob, MatchesComponentByComponent) {
  TempTree tree;
  for (const char* file : {"src/a.rs", "src/b/c.rs", "src/b/d/e.rs", "src/x.txt", "docs/guide.md", "docs/sub/more.md",
                           "README.md", "B.rs", ".env", "src/.hidden.rs", "lit{a,b}.ts", "q1.c", "q22.c", "z/y/x"})
    tree.write(file, "");
  using V = std::vector<std::string>;
  struct Case {
    const char* pattern;
    V want;
  };
  const std::vector<Case> cases = {
      {"**/*.rs", V{"B.rs", "src/.hidden.rs", "src/a.rs", "src/b/c.rs", "src/b/d/e.rs"}},
      {"src/**/*.rs", V{"src/.hidden.rs", "src/a.rs", "src/b/c.rs", "src/b/d/e.rs"}},
      {"src/*.rs", V{"src/.hidden.rs", "src/a.rs"}},
      {"src/*", V{"src/.hidden.rs", "src/a.rs", "src/b", "src/x.txt"}},
      {"*.md", V{"README.md"}},
      {"*", V{".env", "B.rs", "README.md", "docs", "lit{a,b}.ts", "q1.c", "q22.c", "src", "z"}},
      {"q?.c", V{"q1.c"}},
      {"q[0-9]*.c", V{"q1.c", "q22.c"}},
      {"q[!1]*.c", V{"q22.c"}},
      {"*.{ts,tsx}", V{}},
      {"lit{a,b}.ts", V{"lit{a,b}.ts"}},
      {"*/sub/*.md", V{"docs/sub/more.md"}},
      {"z/**", V{"z", "z/y", "z/y/x"}},
      {"src/", V{"src"}},
      {"./src/a.rs", V{"src/a.rs"}},
      {"src\\a.rs", V{"src/a.rs"}},
      {"src/**/**/e.rs", V{"src/b/d/e.rs"}},
      {"nothing/*", V{}},
      {"README.MD", V{}},
  };
  for (const auto& c : cases) EXPECT_EQ(listed(tree, c.pattern), c.want) << c.pattern;
  EXPECT_EQ(listed(tree, "*.md", "docs"), (V{"docs/guide.md"}));
  // A base that does not exist gives an empty list and no entry error.
  EXPECT_EQ(listed(tree, "**/*.md", "absent"), V{});
}

// The position is an offset into the whole pattern, not into the component: in "src/a**.rs" the
// stars begin at 5.
TEST(PathGlob, RefusesPatternsThatLeaveTheBaseAndBadSyntax) {
  struct Case {
    const char* pattern;
    size_t position;
    const char* message;
  };
  for (const auto& c : std::array<Case, 6>{{
           {"/etc/*", 0, "absolute patterns are not allowed"},
           {"../*", 0, "'..' components are not allowed"},
           {"src/../../x", 4, "'..' components are not allowed"},
           {"[abc", 0, "unclosed character class"},
           {"src/a**.rs", 5, "recursive wildcards must form a single path component"},
           {"..\\x", 0, "'..' components are not allowed"},
       }}) {
    auto compiled = PathGlob::compile(c.pattern);
    ASSERT_TRUE(std::holds_alternative<GlobSyntaxError>(compiled)) << c.pattern;
    const auto& error = std::get<GlobSyntaxError>(compiled);
    EXPECT_EQ(error.position, c.position) << c.pattern;
    EXPECT_NE(error.message.find(c.message), std::string::npos) << c.pattern << ": " << error.message;
  }
  // Two dots are refused only as a whole component; inside a longer name they are ordinary
  // characters.
  EXPECT_TRUE(std::holds_alternative<PathGlob>(PathGlob::compile("a..b/*..")));
}

TEST(PathGlob, ListsLinksButNeverEntersThem) {
  TempTree outside;
  outside.write("secret.rs", "");
  TempTree tree;
  tree.write("in/a.rs", "");
  tree.symlink(outside.root(), "in/out");
  tree.symlink(tree.root(), "in/loop");
  using V = std::vector<std::string>;
  EXPECT_EQ(listed(tree, "**/*.rs"), (V{"in/a.rs"}));
  EXPECT_EQ(listed(tree, "in/*"), (V{"in/a.rs", "in/loop", "in/out"}));
  EXPECT_EQ(listed(tree, "in/out/secret.rs"), V{});
}

TEST(PathGlob, ReportsDirectoriesThatCannotBeReadAndGoesOn) {
  TempTree tree;
  tree.write("open/y.rs", "");
  tree.make_overlong_chain();
  std::vector<std::string> errors;
  auto glob = std::get<PathGlob>(PathGlob::compile("**/*.rs"));
  auto found = glob.list(tree.root(), [&](const std::string& e) { errors.push_back(e); });
  EXPECT_EQ(found, (std::vector<std::string>{tree.path("open/y.rs")}));
  // Exactly one error is wanted for the chain, and the test must stop here if there is none, since
  // the next line reads the first element.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("File name too long"), std::string::npos) << errors[0];
}

}  // namespace
}  // namespace uruz::tools::walk
