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

// "alias.NAME=VALUE" of -c or --config-env.
void note_config(const ShellWord& setting, Aliases& aliases, ShellValues& values, bool from_environment) {
  size_t literal = 0;
  while (literal < setting.text.size() &&
         (setting.origin[literal] == ShellWord::Plain || setting.origin[literal] == ShellWord::Quoted))
    ++literal;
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

std::vector<Words> ShellJudge::git_forms(const Words& words, const Context& context) {
  Aliases aliases;
  bool skipped = false;
  size_t i = 1;
  for (; i < words.size(); ++i) {
    const ShellWord& word = words[i];
    if (!word.is_literal() || !word.text.starts_with('-')) break;
    const std::string& text = word.text;
    const size_t eq = text.find('=');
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
      if (option == "-c") note_config(value, aliases, values_, false);
      if (option == "--config-env") note_config(value, aliases, values_, true);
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
