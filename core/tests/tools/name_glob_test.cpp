/*
 * Compiles globs and matches them against single names under two dialects, one for filters and one
 * for path components, then checks the errors that bad globs give. The tables for both dialects go
 * through one helper, which turns a failed compile into a test failure.
 */
#include "tools/walk/name_glob.hpp"

#include <array>

#include <gtest/gtest.h>

#include "tools/walk/path_glob.hpp"

namespace uruz::tools::walk {
namespace {

struct GlobCase {
  const char* glob;
  const char* name;
  bool want;
};

// A glob that does not compile must fail the test by itself, since a row that wants false would
// otherwise pass unnoticed. ADD_FAILURE does not return, so the null check on the last line is
// still needed.
bool matches(const char* glob, const char* name, const GlobDialect& dialect) {
  auto compiled = NameGlob::compile(glob, dialect);
  const auto* g = std::get_if<NameGlob>(&compiled);
  if (!g) ADD_FAILURE() << glob << " does not compile: " << std::get<GlobSyntaxError>(compiled).text();
  return g && g->matches(name);
}

// A leading dot gets no special care, case counts, and "!" and "^" both negate a set. In "[]]" the
// first "]" is a member, and the second closes the set.
TEST(NameGlob, FilterDialectMatchesWholeNames) {
  for (const auto& c : std::array<GlobCase, 22>{{
           {"*.rs", "main.rs", true},
           {"*.rs", "main.rsx", false},
           {"*.rs", ".rs", true},
           {"main*", "main.rs", true},
           {"main*", "xmain", false},
           {"*", ".hidden", true},
           {"?.c", "a.c", true},
           {"?.c", "ab.c", false},
           {"*.{ts,tsx}", "a.ts", true},
           {"*.{ts,tsx}", "a.tsx", true},
           {"*.{ts,tsx}", "a.js", false},
           {"{Makefile,*.mk}", "Makefile", true},
           {"{Makefile,*.mk}", "rules.mk", true},
           {"[abc].txt", "b.txt", true},
           {"[abc].txt", "d.txt", false},
           {"[!abc].txt", "d.txt", true},
           {"[^abc].txt", "a.txt", false},
           {"[a-c]x", "bx", true},
           {"[]]", "]", true},
           {"\\*.txt", "*.txt", true},
           {"\\*.txt", "a.txt", false},
           {"*.TXT", "a.txt", false},
       }})
    EXPECT_EQ(matches(c.glob, c.name, NameGlob::kFilterDialect), c.want) << c.glob << " ~ " << c.name;
}

// Here "^" is an ordinary member of a set: "[^a]b" takes "^b" and refuses "cb". Only "!" negates.
TEST(NameGlob, PathDialectTakesBracesAndBackslashesLiterally) {
  for (const auto& c : std::array<GlobCase, 7>{{
           {"*.{ts,tsx}", "a.ts", false},
           {"*.{ts,tsx}", "a.{ts,tsx}", true},
           {"[!a]b", "cb", true},
           {"[^a]b", "^b", true},
           {"[^a]b", "cb", false},
           {"*", ".env", true},
           {"x?z", "x.z", true},
       }})
    EXPECT_EQ(matches(c.glob, c.name, PathGlob::kDialect), c.want) << c.glob << " ~ " << c.name;
}

// Positions count from zero and point at the construct at fault, not at the end of the text: in
// "{a,{b}}" it is the inner brace at 3.
TEST(NameGlob, ReportsSyntaxErrorsWithTheirPosition) {
  struct Bad {
    const char* glob;
    size_t position;
    const char* message;
  };
  for (const auto& c : std::array<Bad, 5>{{
           {"ab[cd", 2, "unclosed character class"},
           {"*.{ts", 2, "unclosed alternate group"},
           {"a}", 1, "unopened alternate group"},
           {"{a,{b}}", 3, "nested alternate groups"},
           {"[z-a]", 0, "invalid character range"},
       }}) {
    auto compiled = NameGlob::compile(c.glob, NameGlob::kFilterDialect);
    // Must stop the test on failure, because std::get below throws when the variant holds a
    // compiled glob.
    ASSERT_TRUE(std::holds_alternative<GlobSyntaxError>(compiled)) << c.glob;
    const auto& error = std::get<GlobSyntaxError>(compiled);
    EXPECT_EQ(error.position, c.position) << c.glob;
    EXPECT_NE(error.message.find(c.message), std::string::npos) << c.glob << ": " << error.message;
  }
}

}  // namespace
}  // namespace uruz::tools::walk
