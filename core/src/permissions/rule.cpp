/*
 * Splits rule text into a tool part and an argument pattern, and decides whether a rule covers a
 * call. Matching compares the tool part with the tool's name, picks the call's main argument as
 * text, then tests the pattern on it through `Glob`. Grants and denials part ways in `matches`: a
 * wildcard grant refuses compound bash lines, while a denial goes through `deny_rules_match`,
 * which also looks at the commands inside the line.
 */
#include "permissions/rule.hpp"

#include <algorithm>
#include <memory>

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

// Wildcards and the MCP prefix compare case exactly; only a plain name ignores it, so "bash" names
// "Bash". The prefix form lets "mcp__git" cover "mcp__git__push".
bool tool_part_matches(const std::string& tool, const std::string& tool_name) {
  if (tool.find_first_of("*?") != std::string::npos) return PermissionRule::glob_match(tool, tool_name);
  if (tool.size() >= 5 && tool.starts_with("mcp__") && tool_name.starts_with("mcp__") && tool_name.starts_with(tool))
    return true;
  return equal_ignoring_ascii_case(tool, tool_name);
}

// A missing or non-string argument reads as empty text, so the pattern is still tested and nothing
// throws.
std::string string_arg(const Json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool is_prefix_pattern(std::string_view pattern) { return pattern.size() > 1 && pattern.ends_with(":*"); }

// The rule glob, its expression made once for the many texts a command line
// offers it.
class Glob {
 public:
  // `pattern_` is a view, so the pattern's storage must outlive the Glob. A prefix pattern returns
  // early and leaves `re_` null, which is how the call operator recognises it.
  explicit Glob(std::string_view pattern) : pattern_(pattern) {
    if (is_prefix_pattern(pattern)) return;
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
        // Escaped so that it stands for itself: "a.c" must not match "abc".
        expr += '\\';
        expr += c;
      } else {
        expr += c;
      }
    }
    expr += "$";
    RE2::Options options;
    options.set_log_errors(false);
    re_ = std::make_unique<RE2>(expr, options);
  }

  bool operator()(std::string_view text) const {
    // Drops the ":*": "git push:*" has 10 characters, and the first 8 are compared with the start
    // of the text.
    if (!re_) return text.starts_with(pattern_.substr(0, pattern_.size() - 2));
    std::string subject(text);
    std::replace(subject.begin(), subject.end(), '\\', '/');
    if (!re_->ok()) return subject.starts_with(pattern_);
    // The ^ and $ put around the expression make this partial match cover the whole text.
    return RE2::PartialMatch(subject, *re_);
  }

 private:
  std::string_view pattern_;
  std::unique_ptr<RE2> re_;
};

bool has_wildcard(std::string_view pattern) {
  return is_prefix_pattern(pattern) || pattern.find_first_of("*?") != std::string_view::npos;
}

// Otherwise "git *" would grant "git log; rm x". A pattern without wildcards must equal the line,
// so it can still grant a compound command spelled out in full.
bool grants_command(std::string_view pattern, std::string_view command) {
  if (has_wildcard(pattern) && is_compound_command(command)) return false;
  return PermissionRule::glob_match(pattern, command);
}

}  // namespace

bool is_compound_command(std::string_view command) {
  // "$" counts only before "(", so "echo $HOME" remains a simple command.
  return command.find_first_of(";&|\n\r`><") != std::string_view::npos || command.find("$(") != std::string_view::npos;
}

PermissionRule::PermissionRule(std::string text) : rule(std::move(text)) {
  const size_t open = rule.find('(');
  // For "Bash(rm:*)" `open` is 4 and the size 10, giving the tool "Bash" and the 4 characters
  // "rm:*". "Bash()" yields an empty pattern, which is not the same as none: it matches only empty
  // text.
  if (open != std::string::npos && rule.ends_with(')') && rule.size() - 1 > open) {
    tool = rule.substr(0, open);
    argument_pattern = rule.substr(open + 1, rule.size() - open - 2);
  } else {
    tool = rule;
  }
}

bool PermissionRule::matches(const std::string& tool_name, const Json& args, Side side, std::string* unchecked,
                             const CallSetting& setting) const {
  if (side == Side::Deny)
    return deny_rules_match(std::span<const PermissionRule>(this, 1), tool_name, args, unchecked, setting);
  if (!tool_part_matches(tool, tool_name)) return false;
  // No pattern, or a lone "*", covers the call whatever its arguments, compound bash lines
  // included.
  if (!argument_pattern || *argument_pattern == "*") return true;
  const std::string text = permission_argument_text(tool_name, args);
  if (ascii_lower(tool_name) != "bash") return glob_match(*argument_pattern, text);
  return grants_command(*argument_pattern, text);
}

bool deny_rules_match(std::span<const PermissionRule> rules, const std::string& tool_name, const Json& args,
                      std::string* unchecked, const CallSetting& setting) {
  const bool bash = ascii_lower(tool_name) == "bash";
  std::vector<Glob> commands;
  for (const PermissionRule& rule : rules) {
    if (!tool_part_matches(rule.tool, tool_name)) continue;
    if (!rule.argument_pattern || *rule.argument_pattern == "*") return true;
    if (bash) commands.emplace_back(*rule.argument_pattern);
    else if (PermissionRule::glob_match(*rule.argument_pattern, permission_argument_text(tool_name, args))) return true;
  }
  // Without this return, a bash call that no rule's tool part names could be denied merely because
  // its programs are unknown.
  if (commands.empty()) return false;
  // The line as written, and every command it would run; a line whose programs
  // cannot all be known is denied, with the reason in `unchecked`.
  const std::string command = permission_argument_text(tool_name, args);
  auto matches = [&](std::string_view part) {
    return std::any_of(commands.begin(), commands.end(), [&](const Glob& glob) { return glob(part); });
  };
  if (matches(command)) return true;
  // The line is parsed once, with `matches` as the test for each command found, however many
  // patterns were collected.
  ShellCommandCheck check = check_shell_commands(command, setting.command_environment, matches);
  if (check.matched) return true;
  if (check.unknown.empty()) return false;
  // Filled only on this path; `judge_in` takes an empty string to mean that a rule named the call
  // outright.
  if (unchecked) *unchecked = std::move(check.unknown);
  return true;
}

bool PermissionRule::glob_match(std::string_view pattern, std::string_view text) { return Glob(pattern)(text); }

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
  // The other two fields are left out because the constructor derives them again from this text.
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
    // Replaces the detailed error of the object form with one that covers both accepted forms.
    json::fail("data did not match any variant of untagged enum RuleRepr", node.end);
  }
}

}  // namespace uruz
