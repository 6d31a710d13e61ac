// One permission rule: a tool name (or glob, or MCP server prefix) and an optional
// pattern over the call's main argument, written as "Tool" or "Tool(pattern)".
// Immutable once made; any thread.
//
// A bash command pattern that ends in ":*" names a command prefix: "Bash(rm:*)"
// covers every command that begins with "rm", "rmdir x" too. Rules that grant
// (allow and ask lists) and use a wildcard match only a single simple command: a
// command holding shell control or substitution characters never matches them.
// Rules that deny match when the whole command as written matches, or any
// command it would run (shell_commands.hpp): each simple command at any nesting,
// after quote removal and with the values its variables are known to have, by
// its program's last path component, behind wrappers, inside the scripts of
// shells, and git's by its subcommand past git's global options. They also match
// a command whose programs cannot all be known before it runs.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "permissions/checker.hpp"

namespace uruz {

class JsonNode;

struct PermissionRule {
  enum class Side { Grant, Deny };

  std::string rule;                             // as written; the only part serialised
  std::string tool;                             // derived: the tool part
  std::optional<std::string> argument_pattern;  // derived: text inside the final parentheses

  PermissionRule() = default;
  explicit PermissionRule(std::string text);

  // For a deny rule that matches only because the bash command's programs cannot
  // all be known, `unchecked` (when given) receives why. A bash command's
  // variables take their values from the setting's environment.
  bool matches(const std::string& tool_name, const Json& args, Side side = Side::Grant,
               std::string* unchecked = nullptr, const CallSetting& setting = {}) const;

  // The rule glob: "prefix:*" is a literal prefix test; otherwise "**" (and "**/")
  // spans anything, "*" a run without "/" or "\", "?" one such character, the rest
  // literal. Backslashes in `text` count as "/".
  static bool glob_match(std::string_view pattern, std::string_view text);
};

// Whether one of the deny rules `rules` denies the call: a rule naming it outright,
// or, for the patterns of bash commands, a command whose programs cannot all be
// known (`unchecked`, when given, receives why, and stays empty when a rule names
// the call). A bash command is read once for all the rules.
bool deny_rules_match(std::span<const PermissionRule> rules, const std::string& tool_name, const Json& args,
                      std::string* unchecked = nullptr, const CallSetting& setting = {});

// The text a rule's argument pattern is tested against, by lower-cased tool name:
// bash "command"; read, edit, patch, write "file_path"; ls "path"; glob "pattern";
// grep "pattern" and "path" joined by a space; any other tool the whole arguments
// as compact JSON.
std::string permission_argument_text(const std::string& tool_name, const Json& args);

// Whether a command holds shell control or substitution characters.
bool is_compound_command(std::string_view command);

// {"rule": "..."}.
void to_json(OrderedJson& out, const PermissionRule& rule);
// A plain string or an object with "rule"; throws JsonReadError.
PermissionRule permission_rule_from_json(const JsonNode& node);

}  // namespace uruz
