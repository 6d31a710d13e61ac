#include "hooks/matcher.hpp"

#include <algorithm>
#include <optional>
#include <vector>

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

// The components of a "/"-separated pattern without "." and empty ones, a trailing
// "/" kept as a last empty component.
std::vector<std::string_view> components(std::string_view text) {
  std::vector<std::string_view> out;
  size_t from = 0;
  while (from <= text.size()) {
    const size_t to = std::min(text.find('/', from), text.size());
    const std::string_view part = text.substr(from, to - from);
    if (!part.empty() && part != ".") out.push_back(part);
    from = to + 1;
  }
  if (!out.empty() && text.back() == '/') out.emplace_back();
  return out;
}

// The roots a pattern may name the workspace by: the canonical workspace, and the
// workspace as the session was given it when that reads otherwise (through a link).
std::vector<std::string_view> workspace_roots(const JudgedArgs& judged) {
  std::vector<std::string_view> roots{judged.workspace};
  if (!judged.given_workspace.empty() && judged.given_workspace != judged.workspace)
    roots.emplace_back(judged.given_workspace);
  return roots;
}

// The pattern as it reads relative to the workspace: without "." components and
// repeated "/" ("./secrets/**" reads "secrets/**"), and an absolute pattern inside
// `workspace` relative to it, the workspace's own text taken literally
// ("{workspace}/secrets/**" reads "secrets/**"). Nothing for a pattern that reads
// so as written, or one that names a place outside the workspace.
std::optional<std::string> relative_pattern(std::string_view pattern, std::string_view workspace) {
  if (pattern.empty()) return std::nullopt;
  const std::vector<std::string_view> parts = components(pattern);
  size_t from = 0;
  if (pattern.front() == '/') {
    const std::vector<std::string_view> root = components(workspace);
    if (parts.size() < root.size() || !std::equal(root.begin(), root.end(), parts.begin())) return std::nullopt;
    from = root.size();
  }
  std::string out;
  for (size_t k = from; k < parts.size(); ++k) out += (k > from ? "/" : "") + std::string(parts[k]);
  if (out.empty()) out = ".";
  if (out == pattern) return std::nullopt;
  return out;
}

// The texts a path pattern is matched against as written: the path the call gives,
// and each spelling the permission checker judges (relative inside the workspace,
// absolute outside it); for an absolute pattern also the absolute paths of those
// inside, under each root of the workspace, so that "/home/**" covers a workspace
// below it while "**/build/**" does not match every file of a workspace inside a
// "build" directory.
std::vector<std::string> path_texts(const HookEvent& event, const JudgedArgs* judged, bool absolute) {
  std::vector<std::string> texts;
  if (const std::string* given = event_path(*event.tool_args())) texts.push_back(*given);
  if (!judged) return texts;
  const std::vector<std::string_view> roots = workspace_roots(*judged);
  for (const Json& args : judged->spellings) {
    const std::string* path = event_path(args);
    if (!path) continue;
    texts.push_back(*path);
    if (!absolute || path->empty() || path->front() == '/') continue;
    for (const std::string_view root : roots) {
      if (*path == ".") texts.emplace_back(root);
      else texts.push_back((root == "/" ? "" : std::string(root)) + "/" + *path);
    }
  }
  return texts;
}

bool path_matches(const std::string& pattern, const HookEvent& event) {
  if (!is_tool_event(event)) return false;
  const JudgedArgs* judged = nullptr;
  if (const auto* pre = std::get_if<PreToolUseEvent>(&event.payload)) judged = pre->judged_args.get();
  if (const auto* post = std::get_if<PostToolUseEvent>(&event.payload)) judged = post->judged_args.get();
  const bool absolute = !pattern.empty() && pattern.front() == '/';
  for (const std::string& text : path_texts(event, judged, absolute))
    if (HookMatcher::glob_match(pattern, text)) return true;
  if (!judged) return false;
  // A pattern that is not absolute reads the same under every root.
  const std::vector<std::string_view> roots = workspace_roots(*judged);
  for (size_t k = 0; k < (absolute ? roots.size() : 1); ++k) {
    const std::optional<std::string> relative = relative_pattern(pattern, roots[k]);
    if (!relative) continue;
    // The relative form and the spellings inside the workspace, each led by "./", so
    // that a form such as "*.env" keeps to the workspace's top as "./*.env" did.
    for (const Json& args : judged->spellings) {
      const std::string* path = event_path(args);
      if (path && !path->empty() && path->front() != '/' && HookMatcher::glob_match("./" + *relative, "./" + *path))
        return true;
    }
  }
  return false;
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
  if (path_pattern && !path_matches(*path_pattern, event)) return false;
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
