// Which events a hook wants: up to five conditions, all of which must hold. Patterns
// come from the host and are compiled (RE2) at each match. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace uruz {

struct HookEvent;

struct HookMatcher {
  std::optional<std::string> tool;             // exact tool name of a tool event
  std::optional<std::string> path_pattern;     // glob over "file_path" (else "path"), see matches
  std::optional<std::string> command_pattern;  // regular expression over a bash command
  std::optional<std::string> session_id;       // exact session id, the event's or an enclosing run's
  std::optional<std::string> skill;            // glob over a skill event's skill name

  // A path pattern matches the path as the call gives it and, for a file tool, each
  // spelling the permission checker judges (`judged_args`); written absolute inside
  // the workspace (canonical, or as the session was given it) or with "."
  // components, it also matches what its form relative to the workspace matches
  // there.
  bool matches(const HookEvent& event) const;

  // The hook glob: "*x" without any "/" is a suffix test; otherwise "**/" spans
  // directories (also none), "**" anything, "*" anything but "/", and other
  // characters keep their regular-expression meaning. Backslashes in `text` count
  // as "/". A pattern that does not translate to a valid expression must equal the
  // text.
  static bool glob_match(std::string_view pattern, std::string_view text);
};

}  // namespace uruz
