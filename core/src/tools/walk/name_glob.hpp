// A compiled wildcard pattern matched against one path component (a file name).
// The grep tool's file filter uses the brace dialect ("*.{ts,tsx}"); the glob tool
// uses one per component of its path pattern. Immutable after compiling; any thread
// may match.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "tools/walk/glob_syntax.hpp"

namespace re2 {
class RE2;
}

namespace uruz::tools::walk {

class NameGlob {
 public:
  // The dialect of the grep tool's `glob` argument: "*", "?", sets with "!" or "^",
  // "{a,b}" alternatives and backslash escapes.
  static constexpr GlobDialect kFilterDialect{.braces = true, .backslash_escapes = true, .caret_negates = true};

  static std::variant<NameGlob, GlobSyntaxError> compile(std::string_view glob, const GlobDialect& dialect);

  // Whether the whole of `name` matches.
  bool matches(std::string_view name) const;

 private:
  enum class Kind { Exact, Prefix, Suffix, Anything, Regex };
  NameGlob() = default;

  Kind kind_ = Kind::Exact;
  std::string literal_;
  std::shared_ptr<const re2::RE2> regex_;
};

}  // namespace uruz::tools::walk
