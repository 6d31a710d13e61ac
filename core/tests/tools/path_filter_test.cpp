/*
 * Compiles filter globs and matches them against paths relative to a root. A glob without a slash
 * is tried on the last component at any depth; one with a slash must fit the whole path. Bad
 * syntax yields an empty result instead of a filter.
 */
#include "tools/walk/path_filter.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace uruz::tools::walk {
namespace {

TEST(PathFilter, MatchesNamesOrPathsBelowTheRoot) {
  struct Case {
    const char* glob;
    std::vector<const char*> yes;
    std::vector<const char*> no;
  };
  const std::vector<Case> cases = {
      {"*.md", {"a.md", "docs/a.md", "x/y/z.md"}, {"a.mdx", "docs.md/a.txt"}},
      {"*.{ts,tsx}", {"a.ts", "src/b.tsx"}, {"a.js"}},
      {"**/*.md", {"a.md", "docs/a.md", "x/y/z.md"}, {"a.txt", "docs/a.md/b"}},
      {"docs/**/*.md", {"docs/a.md", "docs/x/a.md", "docs/x/y/a.md"}, {"a.md", "src/docs/a.md", "docs/a.txt"}},
      {"docs/*.md", {"docs/a.md"}, {"docs/x/a.md", "a.md"}},
      {"src/**", {"src/a", "src/x/y/z.rs"}, {"lib/a"}},
      {"**/test/**/*_test.cpp", {"test/a_test.cpp", "core/test/x/b_test.cpp"}, {"core/tests/b_test.cpp"}},
      {"./docs//*.md", {"docs/a.md"}, {"a.md"}},
      {"{src,lib}/*.rs", {"src/a.rs", "lib/b.rs"}, {"bin/c.rs"}},
  };
  for (const auto& c : cases) {
    const auto filter = PathFilter::compile(c.glob);
    ASSERT_TRUE(filter) << c.glob;
    for (const char* path : c.yes) EXPECT_TRUE(filter->matches(path)) << c.glob << " " << path;
    for (const char* path : c.no) EXPECT_FALSE(filter->matches(path)) << c.glob << " " << path;
  }
  EXPECT_FALSE(PathFilter::compile("[abc"));
  EXPECT_FALSE(PathFilter::compile("docs/[abc/*.md"));
  // A name glob is offered only for slashless globs. The pointer is compared within the same
  // expression, while the temporary filter is still alive.
  EXPECT_NE(PathFilter::compile("*.md")->name_glob(), nullptr);
  EXPECT_EQ(PathFilter::compile("**/*.md")->name_glob(), nullptr);
}

}  // namespace
}  // namespace uruz::tools::walk
