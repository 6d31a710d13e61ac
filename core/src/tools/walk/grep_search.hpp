// The search behind the grep tool: walks a directory with the ignore-aware walker,
// reads each regular file whole, and writes every line that matches a regular
// expression (RE2, linear time) with its path relative to the workspace, its line
// number and optional context lines, into text capped at a byte limit.
//
// Each file's whole buffer is searched first; lines are split only around the places
// where the expression matches, and each such line is checked alone, so a match
// never spans lines and "^" and "$" anchor at line boundaries.
//
// A blocking call: run it on the blocking pool. Searches share nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace uruz::tools::walk {

class IgnoreRules;

// The cap on the bytes of grep output.
inline constexpr size_t kGrepOutputLimit = 102400;

struct GrepRequest {
  // Display paths are relative to this directory.
  std::string workspace;
  // The file or directory searched; a file is searched whatever the rules say.
  std::string root;
  // The expression as the caller gave it.
  std::string pattern;
  bool case_insensitive = false;
  // Only files whose name matches this glob (brace dialect); ignored when it does
  // not compile.
  std::optional<std::string> glob;
  // Lines shown before and after each matching line.
  uint64_t context = 0;
  // The user's global git ignore rules (load_git_global_ignore), or none.
  std::shared_ptr<const IgnoreRules> global_rules;
  // The written text never exceeds this many bytes before the truncation notice.
  size_t output_limit = kGrepOutputLimit;
};

struct GrepOutcome {
  // The text shown to the model: results with a summary, the no-match text, or the
  // failure text.
  std::string content;
  // False only for an expression that does not compile.
  bool success = true;
};

GrepOutcome grep_search(const GrepRequest& request);

// The path of `path` relative to `workspace` for display: both as text (ill-formed
// UTF-8 replaced), backslashes turned into "/", the workspace and the slashes after
// it removed from the front; a path outside the workspace stays whole.
std::string display_path(std::string_view workspace, std::string_view path);

}  // namespace uruz::tools::walk
