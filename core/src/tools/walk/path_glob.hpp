// The glob tool's pattern: a "/"-separated path pattern below a base directory, in
// which "?" is one character, "*" any run of characters within a component, "**" as
// a whole component any number of directories (none included), "[...]" one
// character of a set and "[!...]" one outside it. Braces are plain characters and a
// backslash separates components as "/" does; wildcards match a leading dot and
// matching is case-sensitive. A pattern never leaves its base: absolute patterns and
// ".." components are refused.
//
// Compiling is pure; listing walks the file system (a blocking call: run it on the
// blocking pool). Symbolic links are listed when they match but never entered.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tools/walk/glob_syntax.hpp"
#include "tools/walk/name_glob.hpp"

namespace uruz::tools::walk {

class PathGlob {
 public:
  static constexpr GlobDialect kDialect{.braces = false, .backslash_escapes = false, .caret_negates = false};

  static std::variant<PathGlob, GlobSyntaxError> compile(std::string_view pattern);

  // Every file, directory or other entry below `base` whose path matches, as
  // `base` joined with the matching relative path, in no particular order. A
  // directory that exists but cannot be read is reported to `on_error` and skipped.
  std::vector<std::string> list(const std::string& base, const std::function<void(const std::string&)>& on_error) const;
  // The same below the directory open as `base_fd` (named `base` in the results):
  // every directory is opened beneath it, never through a link.
  std::vector<std::string> list(const std::string& base, int base_fd,
                                const std::function<void(const std::string&)>& on_error) const;

 private:
  struct Component {
    enum class Kind { Literal, Wildcard, AnyDirectories } kind;
    std::string literal;
    std::shared_ptr<const NameGlob> glob;
  };
  PathGlob() = default;

  std::vector<Component> components_;
  // A trailing "/" lists directories only.
  bool directories_only_ = false;
};

}  // namespace uruz::tools::walk
