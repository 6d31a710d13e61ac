// A file filter written as a glob in the brace dialect of NameGlob ("*.rs",
// "*.{ts,tsx}"): a glob without "/" is matched against a file's name alone, one with
// "/" against the file's path relative to the walk's root, component by component,
// where "**" as a whole component stands for any number of directories (none
// included). So "**/*.md" is a Markdown file at any depth and "docs/**/*.md" one
// anywhere below docs. "." and empty components of the glob are passed over.
//
// Immutable after compiling; any thread may match.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "tools/walk/name_glob.hpp"

namespace uruz::tools::walk {

class PathFilter {
 public:
  // nullopt when a part of the glob does not compile.
  static std::optional<PathFilter> compile(std::string_view glob);

  // The filter for the walker when the glob names only file names; nullptr when
  // it needs the path (matches()).
  const NameGlob* name_glob() const { return name_ ? &*name_ : nullptr; }

  // Whether the file at `relative` ("/"-separated, below the root) is selected.
  bool matches(std::string_view relative) const;

 private:
  PathFilter() = default;

  std::optional<NameGlob> name_;
  // Each component's glob; none for "**".
  std::vector<std::optional<NameGlob>> parts_;
};

}  // namespace uruz::tools::walk
