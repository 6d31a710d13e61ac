// The listing behind the glob tool: every path below a base directory that matches
// a path glob, relative to the workspace, sorted by bytes, one a line, with a count.
// Ignore files play no part. A blocking call: run it on the blocking pool.
#pragma once

#include <string>
#include <string_view>

#include "tools/workspace_file.hpp"

namespace uruz::tools::walk {

struct GlobRequest {
  // The canonical workspace: the base is opened beneath it, and listed paths are
  // relative to it.
  std::string workspace;
  // The directory the pattern is matched below; one that cannot be opened inside
  // the workspace has no match.
  std::string base;
  // The pattern as the caller gave it.
  std::string pattern;
  // Asked on the base once it is open; its refusal is the outcome.
  OpenedCheck check;
};

struct GlobOutcome {
  // The listing with its count, the no-match text, or the failure text.
  std::string content;
  // False only for a pattern that does not compile or would leave the base, and a
  // base the check refuses.
  bool success = true;
};

// Entries that cannot be read are skipped after a warning "Glob entry error: {}".
GlobOutcome glob_search(const GlobRequest& request);

// `path` without the leading components it shares with `workspace` ("." and empty
// components aside), as text with "/" separators; a path outside the workspace
// stays whole.
std::string relative_to_workspace(std::string_view workspace, std::string_view path);

}  // namespace uruz::tools::walk
