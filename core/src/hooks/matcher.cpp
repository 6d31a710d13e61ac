#include "hooks/matcher.hpp"

#include <algorithm>

#include <re2/re2.h>

#include "hooks/events.hpp"

namespace uruz {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

bool is_tool_event(const HookEvent& event) { return event.tool_name() != nullptr; }

// The "file_path" argument, else "path"; null unless it is a string.
const std::string* event_path(const Json& args) {
  if (!args.is_object()) return nullptr;
  auto it = args.find("file_path");
  if (it == args.end()) it = args.find("path");
  if (it == args.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

bool command_matches(std::string_view pattern, const std::string& command) {
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(pattern, options);
  if (!re.ok()) return command.find(pattern) != std::string::npos;
  return RE2::PartialMatch(command, re);
}

}  // namespace

bool HookMatcher::glob_match(std::string_view pattern, std::string_view text) {
  std::string subject(text);
  std::replace(subject.begin(), subject.end(), '\\', '/');

  if (!pattern.empty() && pattern.front() == '*' && pattern.find('/') == std::string_view::npos) {
    std::string_view suffix = pattern.substr(1);
    return subject.size() >= suffix.size() &&
           subject.compare(subject.size() - suffix.size(), suffix.size(), suffix) == 0;
  }

  std::string expr(pattern);
  replace_all(expr, ".", "\\.");
  replace_all(expr, "**/", "__DOUBLE_STAR_SLASH__");
  replace_all(expr, "**", "__DOUBLE_STAR__");
  replace_all(expr, "*", "[^/]*");
  replace_all(expr, "__DOUBLE_STAR_SLASH__", "(?:.*/)?");
  replace_all(expr, "__DOUBLE_STAR__", ".*");
  expr = "^" + expr + "$";

  RE2::Options options;
  options.set_log_errors(false);
  options.set_dot_nl(false);
  RE2 re(expr, options);
  if (!re.ok()) return subject == pattern;
  return RE2::PartialMatch(subject, re);
}

bool HookMatcher::matches(const HookEvent& event) const {
  if (session_id && event.session_id() != *session_id &&
      std::find(event.enclosing_sessions.begin(), event.enclosing_sessions.end(), *session_id) ==
          event.enclosing_sessions.end())
    return false;
  if (tool) {
    const std::string* name = event.tool_name();
    if (!name || *name != *tool) return false;
  }
  if (path_pattern) {
    if (!is_tool_event(event)) return false;
    // The path in the spellings the permission checker judges, when the event
    // carries them; any of them matching is a match.
    std::shared_ptr<const std::vector<Json>> judged;
    if (const auto* pre = std::get_if<PreToolUseEvent>(&event.payload)) judged = pre->judged_args;
    if (const auto* post = std::get_if<PostToolUseEvent>(&event.payload)) judged = post->judged_args;
    bool matched = false;
    if (judged) {
      for (const Json& args : *judged) {
        const std::string* path = event_path(args);
        matched = matched || (path && glob_match(*path_pattern, *path));
      }
    } else {
      const std::string* path = event_path(*event.tool_args());
      matched = path && glob_match(*path_pattern, *path);
    }
    if (!matched) return false;
  }
  if (command_pattern) {
    const std::string* name = event.tool_name();
    if (!name || (*name != "Bash" && *name != "bash")) return false;
    const Json& args = *event.tool_args();
    if (!args.is_object()) return false;
    auto it = args.find("command");
    if (it == args.end() || !it->is_string()) return false;
    if (!command_matches(*command_pattern, it->get_ref<const std::string&>())) return false;
  }
  if (skill) {
    const std::string* name = event.skill_name();
    if (!name || !glob_match(*skill, *name)) return false;
  }
  return true;
}

}  // namespace uruz
