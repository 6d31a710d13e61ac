#include "permissions/rule.hpp"

#include <algorithm>

#include <re2/re2.h>

#include "json/json_read.hpp"
#include "permissions/shell_commands.hpp"
#include "text/ascii_case.hpp"

namespace uruz {
namespace {

using text::ascii_lower;

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

bool tool_part_matches(const std::string& tool, const std::string& tool_name) {
  if (tool.find_first_of("*?") != std::string::npos) return PermissionRule::glob_match(tool, tool_name);
  if (tool.size() >= 5 && tool.starts_with("mcp__") && tool_name.starts_with("mcp__") && tool_name.starts_with(tool))
    return true;
  return equal_ignoring_ascii_case(tool, tool_name);
}

std::string string_arg(const Json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool is_prefix_pattern(std::string_view pattern) { return pattern.size() > 1 && pattern.ends_with(":*"); }

bool has_wildcard(std::string_view pattern) {
  return is_prefix_pattern(pattern) || pattern.find_first_of("*?") != std::string_view::npos;
}

// A command prefix ends at a blank or at the end of the command.
bool command_matches(std::string_view pattern, std::string_view command) {
  if (is_prefix_pattern(pattern)) {
    std::string_view prefix = pattern.substr(0, pattern.size() - 2);
    if (!command.starts_with(prefix)) return false;
    return command.size() == prefix.size() || command[prefix.size()] == ' ' || command[prefix.size()] == '\t';
  }
  return PermissionRule::glob_match(pattern, command);
}

// A deny rule judges the line as written and every command it would run; a line
// whose programs cannot all be known is denied, with the reason in `unchecked`.
bool denies_command(std::string_view pattern, std::string_view command, std::string* unchecked) {
  if (command_matches(pattern, command)) return true;
  ShellCommandCheck check =
      check_shell_commands(command, [&](std::string_view part) { return command_matches(pattern, part); });
  if (check.matched) return true;
  if (check.unknown.empty()) return false;
  if (unchecked) *unchecked = std::move(check.unknown);
  return true;
}

bool grants_command(std::string_view pattern, std::string_view command) {
  if (has_wildcard(pattern) && is_compound_command(command)) return false;
  return command_matches(pattern, command);
}

}  // namespace

bool is_compound_command(std::string_view command) {
  return command.find_first_of(";&|\n\r`><") != std::string_view::npos || command.find("$(") != std::string_view::npos;
}

PermissionRule::PermissionRule(std::string text) : rule(std::move(text)) {
  const size_t open = rule.find('(');
  if (open != std::string::npos && rule.ends_with(')') && rule.size() - 1 > open) {
    tool = rule.substr(0, open);
    argument_pattern = rule.substr(open + 1, rule.size() - open - 2);
  } else {
    tool = rule;
  }
}

bool PermissionRule::matches(const std::string& tool_name, const Json& args, Side side, std::string* unchecked) const {
  if (!tool_part_matches(tool, tool_name)) return false;
  if (!argument_pattern || *argument_pattern == "*") return true;
  const std::string text = permission_argument_text(tool_name, args);
  if (ascii_lower(tool_name) != "bash") return glob_match(*argument_pattern, text);
  return side == Side::Grant ? grants_command(*argument_pattern, text)
                             : denies_command(*argument_pattern, text, unchecked);
}

bool PermissionRule::glob_match(std::string_view pattern, std::string_view text) {
  if (is_prefix_pattern(pattern)) return text.starts_with(pattern.substr(0, pattern.size() - 2));

  std::string subject(text);
  std::replace(subject.begin(), subject.end(), '\\', '/');
  std::string expr = "^";
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '*' && i + 1 < pattern.size() && pattern[i + 1] == '*') {
      expr += ".*";
      i += (i + 2 < pattern.size() && pattern[i + 2] == '/') ? 2 : 1;
    } else if (c == '*') {
      expr += "[^/\\\\]*";
    } else if (c == '?') {
      expr += "[^/\\\\]";
    } else if (std::string_view("$()+.[\\]^{|}").find(c) != std::string_view::npos) {
      expr += '\\';
      expr += c;
    } else {
      expr += c;
    }
  }
  expr += "$";

  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(expr, options);
  if (!re.ok()) return subject.starts_with(pattern);
  return RE2::PartialMatch(subject, re);
}

std::string permission_argument_text(const std::string& tool_name, const Json& args) {
  const std::string name = ascii_lower(tool_name);
  if (name == "bash") return string_arg(args, "command");
  if (name == "read" || name == "edit" || name == "patch" || name == "write") return string_arg(args, "file_path");
  if (name == "ls") return string_arg(args, "path");
  if (name == "glob") return string_arg(args, "pattern");
  if (name == "grep") return string_arg(args, "pattern") + " " + string_arg(args, "path");
  return to_text(args);
}

void to_json(OrderedJson& out, const PermissionRule& rule) {
  out = OrderedJson::object();
  out["rule"] = rule.rule;
}

PermissionRule permission_rule_from_json(const JsonNode& node) {
  if (node.is_string()) return PermissionRule(node.string);
  try {
    std::string text;
    json::read_record(node, json::RecordShape{"struct RuleObject", {{"rule"}}},
                      [&](size_t, const JsonNode& value) { text = json::read_string(value); });
    return PermissionRule(std::move(text));
  } catch (const JsonReadError&) {
    json::fail("data did not match any variant of untagged enum RuleRepr", node.end);
  }
}

}  // namespace uruz
