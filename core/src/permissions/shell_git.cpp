// git's subcommand past its global options, through the aliases the line gives
// it (shell_judge.hpp).
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "permissions/shell_judge.hpp"
#include "text/ascii_case.hpp"

namespace uruz {
namespace {

using Words = ShellJudge::Words;

// Aliases followed into aliases this far.
constexpr int kMaxAliasHops = 8;

// git's global options that take the next word, or "=VALUE".
constexpr std::string_view kWithValue[] = {
    "-C", "-c", "--git-dir", "--work-tree", "--namespace", "--super-prefix", "--config-env", "--list-cmds"};
// Those that take none.
constexpr std::string_view kAlone[] = {"--html-path",
                                       "--man-path",
                                       "--info-path",
                                       "-p",
                                       "--paginate",
                                       "-P",
                                       "--no-pager",
                                       "--no-replace-objects",
                                       "--bare",
                                       "--literal-pathspecs",
                                       "--glob-pathspecs",
                                       "--noglob-pathspecs",
                                       "--icase-pathspecs",
                                       "--no-optional-locks"};

bool git_listed(std::span<const std::string_view> list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

struct Aliases {
  std::map<std::string, ShellWord> given;
  bool unknown = false;  // configuration whose key may name an alias but is not literal
};

// The sections of the configuration keys whose values git runs as commands.
constexpr std::string_view kCommandSections[] = {"core",      "sequence", "diff", "pager",      "filter",    "merge",
                                                 "mergetool", "difftool", "gpg",  "credential", "uploadpack"};

// What git does with the value of the configuration key `key` (lower case).
enum class ValueUse {
  Data,     // reads it as data
  Command,  // runs it with the shell
  Switch,   // a command, or a boolean that runs nothing (pager.CMD, core.fsmonitor)
  Helper,   // "!COMMAND" runs COMMAND, an absolute path runs that program, a name a helper of git's own
};

ValueUse value_use(std::string_view key) {
  const size_t first = key.find('.');
  const size_t last = key.rfind('.');
  if (first == std::string_view::npos) return ValueUse::Data;
  const std::string_view section = key.substr(0, first);
  const std::string_view variable = key.substr(last + 1);
  const bool sub = first != last;  // section.SUBSECTION.variable
  if (!sub) {
    if (section == "core" &&
        (variable == "pager" || variable == "editor" || variable == "sshcommand" || variable == "askpass"))
      return ValueUse::Command;
    if (section == "core" && variable == "fsmonitor") return ValueUse::Switch;
    if ((section == "sequence" && variable == "editor") || (section == "diff" && variable == "external") ||
        (section == "gpg" && variable == "program") || (section == "uploadpack" && variable == "packobjectshook"))
      return ValueUse::Command;
    if (section == "pager") return ValueUse::Switch;
    if (section == "credential" && variable == "helper") return ValueUse::Helper;
    return ValueUse::Data;
  }
  if (section == "pager") return ValueUse::Switch;  // pager.CMD, whatever CMD holds
  if ((section == "diff" && (variable == "command" || variable == "textconv")) ||
      (section == "filter" && (variable == "clean" || variable == "smudge" || variable == "process")) ||
      (section == "merge" && variable == "driver") || (section == "mergetool" && variable == "cmd") ||
      (section == "difftool" && variable == "cmd") || (section == "gpg" && variable == "program"))
    return ValueUse::Command;
  if (section == "credential" && variable == "helper") return ValueUse::Helper;
  return ValueUse::Data;
}

// Whether a key whose known start is `known` (lower case) may be one git runs
// the value of.
bool may_run_command(std::string_view known) {
  const size_t dot = known.find('.');
  const std::string_view section = known.substr(0, dot);
  for (std::string_view name : kCommandSections)
    if (dot == std::string_view::npos ? name.starts_with(section) : name == section) return true;
  return false;
}

bool is_boolean_word(std::string_view text) {
  const std::string lower = text::ascii_lower(text);
  return lower.empty() || lower == "true" || lower == "false" || lower == "yes" || lower == "no" || lower == "on" ||
         lower == "off" || lower == "1" || lower == "0";
}

// How many characters at the start of `word` are literal.
size_t literal_length(const ShellWord& word) {
  size_t literal = 0;
  while (literal < word.text.size() &&
         (word.origin[literal] == ShellWord::Plain || word.origin[literal] == ShellWord::Quoted))
    ++literal;
  return literal;
}

// "alias.NAME=VALUE" of -c or --config-env.
void note_config(const ShellWord& setting, Aliases& aliases, ShellValues& values, bool from_environment) {
  const size_t literal = literal_length(setting);
  const std::string known = text::ascii_lower(setting.text.substr(0, literal));
  const size_t eq = setting.text.find('=');
  if (eq == std::string::npos || eq > literal) {
    // The key is not known: it may be an alias's.
    if (std::string_view("alias.").starts_with(known.substr(0, 6)) || known.starts_with("alias."))
      aliases.unknown = true;
    return;
  }
  if (!known.starts_with("alias.")) return;
  const std::string name = known.substr(6, eq - 6);
  ShellWord value = setting.tail(eq + 1);
  if (from_environment) {
    std::optional<std::vector<ShellValues::Value>> of = values.values(value.text);
    if (value.is_literal() && of && of->size() == 1 && of->front()) value = *of->front();
    else value.mark_from(0, ShellWord::Expanded);
  }
  aliases.given[name] = std::move(value);
}

}  // namespace

void ShellJudge::git_setting(const ShellWord& setting, bool from_environment, const Context& context) {
  const size_t literal = literal_length(setting);
  const std::string known = text::ascii_lower(setting.text.substr(0, literal));
  const size_t eq = setting.text.find('=');
  if (eq == std::string::npos || eq > literal) {
    if (may_run_command(known.substr(0, std::min(known.size(), eq))))
      set_unknown(
          fmt::format("git is given configuration whose key is not literal, which may make it run a command: {}",
                      shown(setting, context)));
    return;
  }
  const std::string key = known.substr(0, eq);
  const ValueUse use = value_use(key);
  if (use == ValueUse::Data) return;
  ShellWord value = setting.tail(eq + 1);
  if (from_environment) {
    if (!value.is_literal())
      return set_unknown(
          fmt::format("git takes {} from a variable it does not name literally: {}", key, shown(setting, context)));
    // The values the line gives the variable count even where others may come
    // from elsewhere.
    const std::optional<std::vector<ShellValues::Value>> of = values_.values(value.text);
    for (const ShellValues::Value& each : of ? *of : values_.line_values(value.text)) {
      if (!each) continue;
      ShellWord given = literal_word(key + "=");
      given.append(*each);
      git_setting(given, false, context);
    }
    if (!of)
      set_unknown(
          fmt::format("git takes {} from a variable whose value is not known: {}", key, shown(setting, context)));
    return;
  }
  if (value.is_literal() && (use == ValueUse::Switch && is_boolean_word(value.text))) return;
  if (use == ValueUse::Helper && value.is_literal() && !value.text.starts_with('!') && !value.text.starts_with('/'))
    return;  // git runs its own "git credential-NAME"
  if (use == ValueUse::Helper && value.is_literal() && value.text.starts_with('!')) value = value.tail(1);
  // What git runs reads what git writes to it, if anything.
  literal_script(value, fmt::format("the git setting {}", key), Input{Input::Kind::Program, {}, {}, "git"}, context);
}

void ShellJudge::git_environment(std::string_view name, const ShellWord& value, const Context& context) {
  if (name == "GIT_CONFIG_PARAMETERS") {
    // 'KEY'='VALUE' ...: shell words, each a setting.
    if (!value.is_literal())
      return set_unknown(
          fmt::format("GIT_CONFIG_PARAMETERS is given a value that is not literal: {}", shown(value, context)));
    ShellScript parsed;
    try {
      read_shell_script(value.text, parsed, budget_, context.depth + 1);
    } catch (const ShellSyntaxError& e) {
      return set_unknown(fmt::format("GIT_CONFIG_PARAMETERS cannot be read: {}", e.what()));
    }
    for (const ShellCommand& command : parsed.commands) {
      for (const ShellWord& word : command.assignments) git_setting(word, false, context);
      for (const ShellWord& word : command.words) git_setting(word, false, context);
    }
    return;
  }
  constexpr std::string_view kValue = "GIT_CONFIG_VALUE_";
  if (!name.starts_with(kValue)) return;
  const std::string key_name = "GIT_CONFIG_KEY_" + std::string(name.substr(kValue.size()));
  const std::optional<std::vector<ShellValues::Value>> keys = values_.values(key_name);
  if (!keys) {
    // Its key may be one whose value git runs.
    literal_script(value, fmt::format("the git setting of {}", name), Input{Input::Kind::Program, {}, {}, "git"},
                   context);
    return;
  }
  for (const ShellValues::Value& key : *keys) {
    if (!key) continue;
    ShellWord setting = *key;
    setting.append(literal_word("="));
    setting.append(value);
    git_setting(setting, false, context);
  }
}

std::vector<Words> ShellJudge::git_forms(const Words& words, const Context& context) {
  GitSettings settings;
  std::vector<Words> forms = git_subcommand_forms(words, context, settings);
  // After the aliases, whose reasons say more of a key that is not literal.
  for (const auto& [setting, from_environment] : settings) git_setting(setting, from_environment, context);
  return forms;
}

std::vector<Words> ShellJudge::git_subcommand_forms(const Words& words, const Context& context, GitSettings& settings) {
  Aliases aliases;
  bool skipped = false;
  size_t i = 1;
  for (; i < words.size(); ++i) {
    const ShellWord& word = words[i];
    const std::string& text = word.text;
    const size_t eq = text.find('=');
    // An option's name must be literal; its value after "=" may hold expansions.
    if (!text.starts_with('-') || literal_length(word) < std::min(eq, text.size())) break;
    if (!word.is_literal() && eq == std::string::npos) break;
    const std::string option = text.substr(0, eq);
    if (option == "--exec-path") {  // its value only after "="
      skipped = true;
      continue;
    }
    if (git_listed(kWithValue, option)) {
      ShellWord value;
      if (eq != std::string::npos) value = word.tail(eq + 1);
      else if (i + 1 < words.size()) value = words[++i];
      else return {};
      if (option == "-c" || option == "--config-env") {
        note_config(value, aliases, values_, option == "--config-env");
        settings.emplace_back(value, option == "--config-env");
      }
      skipped = true;
      continue;
    }
    if (git_listed(kAlone, text)) {
      skipped = true;
      continue;
    }
    // --version, --help, an option git does not know: it runs no command.
    return {};
  }
  if (i >= words.size()) return {};
  Words rest(words.begin() + static_cast<ptrdiff_t>(i), words.end());
  bool aliased = false;
  for (int hops = 0; hops < kMaxAliasHops && rest.front().is_literal(); ++hops) {
    auto it = aliases.given.find(text::ascii_lower(rest.front().text));
    if (it == aliases.given.end()) {
      if (aliases.unknown)
        set_unknown(fmt::format("git is given configuration that is not literal, which may make {} an alias",
                                shown(rest.front(), context)));
      break;
    }
    const ShellWord& value = it->second;
    if (!value.is_literal()) {
      set_unknown(fmt::format("git is given an alias that is not literal: {}", shown(value, context)));
      return {};
    }
    // "!COMMAND" runs COMMAND with the shell.
    if (value.text.starts_with('!')) {
      literal_script(value.tail(1), "the shell alias of git", Input{Input::Kind::Unknown, {}, {}, {}}, context);
      break;
    }
    ShellScript parsed;
    try {
      read_shell_script(value.text, parsed, budget_, context.depth + 1);
    } catch (const ShellSyntaxError& e) {
      set_unknown(fmt::format("a git alias cannot be read: {}", e.what()));
      return {};
    }
    if (parsed.commands.size() != 1 || parsed.commands[0].words.empty()) break;
    Words expanded = parsed.commands[0].words;
    expanded.insert(expanded.end(), rest.begin() + 1, rest.end());
    rest = std::move(expanded);
    aliased = true;
  }
  if (!skipped && !aliased) return {};
  Words form{words[0]};
  form.insert(form.end(), rest.begin(), rest.end());
  return {form};
}

}  // namespace uruz
