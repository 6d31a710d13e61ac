// The search behind the grep tool: opens its root beneath the workspace, walks it
// with the ignore-aware walker, and writes every line of a regular UTF-8 file that
// matches a regular expression (RE2, linear time) with its path relative to the
// workspace, its line number and optional context lines, into text capped at a
// byte limit.
//
// A file is read in blocks of whole lines, so memory holds a block and the longest
// line, never the whole file; a line longer than 8 MiB is searched whole in windows
// of 8 MiB that overlap by 4 MiB (the text names a file where such a line may hold
// a longer match than a window finds), and a file with a NUL byte in its first MiB
// is binary and passed over. Each block is searched as one buffer first; lines are split only around the places where
// the expression matches, and each such line is checked alone, so a match never spans lines and "^" and "$" anchor at
// line boundaries. A file that is not valid UTF-8 anywhere contributes nothing: its groups are written only after the
// whole file has been read, reading their lines again.
//
// Files are searched on several threads (parallel_walk.hpp); the text is the same,
// byte for byte, as a search on one thread gives: files in walk order, cut at the
// same place.
//
// A blocking call: run it on the blocking pool. Searches share nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tools/workspace_file.hpp"

namespace uruz::tools::walk {

class IgnoreRules;

// The cap on the bytes of grep output.
inline constexpr size_t kGrepOutputLimit = 102400;

struct GrepRequest {
  // The canonical workspace: the root is opened beneath it, and display paths are
  // relative to it.
  std::string workspace;
  // The file or directory searched; a file is searched whatever the rules say. One
  // that cannot be opened inside the workspace has no match.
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
  // The threads that search; 0 for as many as the process may use CPUs.
  size_t threads = 0;
  // When set, the search ends as soon as it can once this holds true; its text is
  // then of no use.
  const std::atomic<bool>* stop = nullptr;
  // Asked on the root once it is open; its refusal is the outcome.
  OpenedCheck check;
};

struct GrepOutcome {
  // The text shown to the model: results with a summary, the no-match text, or the
  // failure text.
  std::string content;
  // False only for an expression that does not compile and a root the check refuses.
  bool success = true;
};

GrepOutcome grep_search(const GrepRequest& request);

// The path of `path` relative to `workspace` for display: both as text (ill-formed
// UTF-8 replaced), backslashes turned into "/", the workspace and the slashes after
// it removed from the front; a path outside the workspace stays whole.
std::string display_path(std::string_view workspace, std::string_view path);

}  // namespace uruz::tools::walk
