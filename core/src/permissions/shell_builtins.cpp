// The builtins and assignments that run code or set variables (shell_judge.hpp).
#include <algorithm>

#include <fmt/format.h>

#include "permissions/shell_judge.hpp"
#include "permissions/shell_wrappers.hpp"

namespace uruz {
namespace {

using Input = ShellJudge::Input;
using Words = ShellJudge::Words;

bool is_word(const ShellWord& word, std::string_view text) { return word.is_literal() && word.text == text; }

bool is_option(const ShellWord& word) {
  return word.is_literal() && word.text.size() > 1 && (word.text[0] == '-' || word.text[0] == '+');
}

// The prompts, which the shell expands (running their substitutions) when it
// prompts or traces.
bool is_prompt(std::string_view name) { return name == "PS0" || name == "PS1" || name == "PS2" || name == "PS4"; }

// Variables whose value programs run as a command: git's pager, editors and ssh,
// and the pager and editor any program may start.
bool is_command_variable(std::string_view name) {
  static constexpr std::string_view kNames[] = {"GIT_PAGER",       "GIT_EDITOR",  "GIT_SEQUENCE_EDITOR",
                                                "GIT_SSH_COMMAND", "GIT_SSH",     "GIT_EXTERNAL_DIFF",
                                                "GIT_ASKPASS",     "SSH_ASKPASS", "PAGER",
                                                "MANPAGER",        "EDITOR",      "VISUAL"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

bool is_array_value(const ShellWord& value) {
  return value.expansions.size() == 1 && value.expansions[0].start == 0 && value.text.starts_with('(');
}

// The words of the builtin's operands, past its options as a builtin reads them:
// clusters of letters, `with_value` ones taking the rest of the word or the next
// one, "--" ending them. Each option is handed to `on_option` with its value.
template <class OnOption>
size_t builtin_options(const Words& words, std::string_view with_value, OnOption on_option) {
  size_t i = 1;
  for (; i < words.size(); ++i) {
    if (is_word(words[i], "--")) return i + 1;
    if (!is_option(words[i])) break;
    const std::string& text = words[i].text;
    for (size_t k = 1; k < text.size(); ++k) {
      const char c = text[k];
      if (with_value.find(c) == std::string_view::npos) {
        on_option(c, nullptr);
        continue;
      }
      if (k + 1 < text.size()) {
        const ShellWord value = words[i].tail(k + 1);
        on_option(c, &value);
      } else if (i + 1 < words.size()) {
        on_option(c, &words[++i]);
      }
      break;
    }
  }
  return i;
}

// Whether the assignment `value`, as written, expands the variable `name`
// (PATH=~/bin:$PATH):
// its values would grow with every reading, and are taken as not known.
bool refers_to(const ShellWord& value, std::string_view name) {
  const std::string_view text = value.shown();
  for (size_t at = text.find('$'); at != std::string_view::npos; at = text.find('$', at + 1)) {
    size_t from = at + 1;
    if (from < text.size() && text[from] == '{') ++from;
    size_t end = from;
    while (end < text.size() && is_shell_name_char(text[end])) ++end;
    if (text.substr(from, end - from) == name) return true;
  }
  return false;
}

ShellWord joined_text(std::span<const ShellWord> words) {
  ShellWord all;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) all.add(' ', ShellWord::Quoted);
    all.append(words[i]);
  }
  return all;
}

}  // namespace

void ShellJudge::assignment(const ShellWord& word, bool env_style, const ShellCommand& command, const Input& input,
                            const Context& context) {
  std::string name;
  ShellWord value;
  if (env_style) {
    const size_t eq = word.text.find('=');
    if (eq == std::string::npos) return;
    name = word.text.substr(0, eq);
    value = word.tail(eq + 1);
  } else {
    const size_t prefix = word.assignment_prefix();
    if (prefix == 0) return;
    name = word.text.substr(0, prefix - 1);
    value = word.tail(prefix);
  }
  const bool append = name.ends_with('+');
  if (append) name.pop_back();
  std::string key;
  const size_t bracket = env_style ? std::string::npos : name.find('[');
  if (bracket != std::string::npos) {
    key = name.substr(bracket + 1, name.size() - bracket - 2);
    name.resize(bracket);
  }

  // An exported function, defined from its value when a shell starts.
  if (env_style && name.starts_with("BASH_FUNC_")) {
    std::string function = name.substr(10);
    if (function.ends_with("%%")) function.resize(function.size() - 2);
    if (!value.is_literal() || !is_shell_name(function))
      return set_unknown(
          fmt::format("an exported function is given a body that is not literal: {}", shown(word, context)));
    ShellWord definition = literal_word(function + " ");
    definition.append(value);
    return literal_script(definition, "the exported function", input, context);
  }
  // BASH_CMDS[NAME]=PATH makes NAME run PATH; BASH_ALIASES[NAME]=TEXT makes it an alias.
  if (name == "BASH_CMDS" || name == "BASH_ALIASES") {
    if (key.empty() || !value.is_literal() || is_array_value(value) ||
        !std::all_of(key.begin(), key.end(), [](char c) { return c != '$' && c != '`'; }))
      return set_unknown(fmt::format("{} is given a value that is not literal: {}", name, shown(word, context)));
    if (name == "BASH_CMDS") values_.map_command(key, {value});
    else alias(key, value, input, context);
    return;
  }
  if (name == "PROMPT_COMMAND" || is_prompt(name)) {
    // A prompt's substitutions are quoted text, which is judged where it stands.
    if (!value.is_literal() || is_array_value(value))
      return set_unknown(fmt::format("the value of {} is code the shell may run, and it is not literal: {}", name,
                                     shown(word, context)));
    if (name == "PROMPT_COMMAND") literal_script(value, name, input, context);
  }
  // A command that git, ssh or a program that starts an editor or a pager runs
  // with the shell, and git's configuration from its environment.
  if (is_command_variable(name)) literal_script(value, name, Input{Input::Kind::Program, {}, {}, name}, context);
  if (name == "GIT_CONFIG_PARAMETERS" || name.starts_with("GIT_CONFIG_VALUE_")) git_environment(name, value, context);
  // A start-up file: the shells the line starts read it.
  if (name == "BASH_ENV" || name == "ENV") {
    for (const std::vector<ShellWord>& fields : expand_word(value, values_, false))
      file_run(fields.front(), {}, command, input, context, "the start-up file");
    values_.forget_all();
  }
  if (name == "IFS") values_.split_unknown();
  if (name == "BASHOPTS" && (!value.is_literal() || value.text.find("nullglob") != std::string::npos))
    values_.globs_may_vanish();

  if (!is_shell_name(name)) return;
  if (append || !key.empty() || is_array_value(value) || refers_to(word, name)) return values_.forget(name);
  for (const std::vector<ShellWord>& fields : expand_word(value, values_, false)) {
    if (!fields.front().is_literal()) return values_.forget(name);
    values_.assign(name, as_value(fields.front(), false));
  }
}

void ShellJudge::alias(std::string_view name, const ShellWord& value, const Input& input, const Context& context) {
  literal_script(value, "the alias", input, context);
  // NAME ARGS then runs the alias's words with ARGS after them.
  ShellScript parsed;
  try {
    read_shell_script(value.text, parsed, budget_, context.depth + 1);
  } catch (const ShellSyntaxError&) {
    return;
  }
  if (parsed.commands.size() == 1 && parsed.commands[0].redirects.empty() && !parsed.commands[0].words.empty())
    values_.map_command(name, parsed.commands[0].words);
}

void ShellJudge::expansion_assignments(const ShellCommand& command) {
  auto scan = [&](const ShellWord& word) {
    for (const ShellWord::Expansion& e : word.expansions) {
      const std::string_view text = std::string_view(word.text).substr(e.start, e.size);
      if (std::optional<ParameterExpansion> p = parameter_expansion(text)) {
        if (p->op == ":=" || p->op == "=") values_.assign(p->name, literal_word(p->word));
        continue;
      }
      // ${NAME:=...} or ${NAME=...} inside another expansion sets NAME too.
      for (size_t at = text.find("${"); at != std::string_view::npos; at = text.find("${", at + 2)) {
        size_t end = at + 2;
        while (end < text.size() && is_shell_name_char(text[end])) ++end;
        const std::string_view rest = text.substr(end);
        if (end > at + 2 && (rest.starts_with(":=") || rest.starts_with("=")))
          values_.forget(text.substr(at + 2, end - at - 2));
      }
    }
  };
  for (const ShellWord& word : command.assignments) scan(word);
  for (const ShellWord& word : command.words) scan(word);
  for (const ShellRedirect& r : command.redirects) scan(r.target);
}

void ShellJudge::builtin(const std::string& name, const Words& words, const ShellCommand& command, const Input& input,
                         const Context& context) {
  if (name == "source" || name == ".") {
    // The file may set any variable of the shell that reads it.
    values_.forget_all();
    size_t i = 1;
    if (i < words.size() && is_word(words[i], "--")) ++i;
    if (i < words.size())
      file_run(words[i], std::span<const ShellWord>(words).subspan(i + 1), command, input, context, name);
    return;
  }
  if (name == "eval") {
    size_t i = 1;
    if (i < words.size() && is_word(words[i], "--")) ++i;
    if (i < words.size())
      literal_script(joined_text(std::span<const ShellWord>(words).subspan(i)), "the text of eval", input, context);
    return;
  }
  if (name == "trap") {
    // trap ACTION SIGNAL...: the action runs when a signal comes.
    size_t i = 1;
    while (i < words.size() && is_option(words[i])) ++i;
    if (i < words.size() && is_word(words[i], "--")) ++i;
    if (words.size() - std::min(i, words.size()) < 2 || is_word(words[i], "-")) return;
    return literal_script(words[i], "the action of trap", input, context);
  }
  if (name == "alias") {
    for (size_t i = 1; i < words.size(); ++i) {
      const size_t eq = words[i].text.find('=');
      if (eq == std::string::npos || is_option(words[i])) continue;
      const ShellWord value = words[i].tail(eq + 1);
      if (!value.is_literal()) set_unknown(fmt::format("the value of alias is not literal: {}", shown(value, context)));
      else alias(words[i].text.substr(0, eq), value, input, context);
    }
    return;
  }
  if (name == "hash") {
    // hash -p PATH NAME: NAME runs PATH.
    const ShellWord* path = nullptr;
    const size_t operands = builtin_options(words, "p", [&](char c, const ShellWord* value) {
      if (c == 'p') path = value;
    });
    if (path)
      for (size_t i = operands; i < words.size(); ++i)
        if (words[i].is_literal()) values_.map_command(words[i].text, {*path});
        else set_unknown(fmt::format("hash -p is given a name that is not literal: {}", shown(words[i], context)));
    return;
  }
  if (name == "enable") {
    // enable -f FILE NAME loads NAME from a shared object: a file run.
    builtin_options(words, "f", [&](char c, const ShellWord* value) {
      if (c == 'f' && value) file_run(*value, {}, command, input, context, "enable -f");
    });
    return;
  }
  if (name == "mapfile" || name == "readarray") {
    // mapfile -C CALLBACK evaluates the callback every so many lines.
    const size_t operands = builtin_options(words, "dnOsucC", [&](char c, const ShellWord* value) {
      if (c == 'C' && value)
        literal_script(*value, "the callback of mapfile -C", Input{Input::Kind::Unknown, {}, {}, {}}, context);
    });
    for (size_t i = operands; i < words.size(); ++i) values_.forget(words[i].text);
    return;
  }
  if (name == "history") {
    // history -s TEXT puts TEXT in the history, which fc runs again.
    bool store = false;
    const size_t operands = builtin_options(words, "", [&](char c, const ShellWord*) { store = store || c == 's'; });
    if (store && operands < words.size())
      literal_script(joined_text(std::span<const ShellWord>(words).subspan(operands)), "the text of history -s", input,
                     context);
    return;
  }
  if (name == "fc") {
    builtin_options(words, "e", [&](char c, const ShellWord* value) {
      if (c == 'e' && value && !is_word(*value, "-")) run(Words{*value}, command, input, context);
    });
    return;
  }
  if (name == "read" || name == "printf" || name == "getopts") {
    std::vector<std::string> set;
    const size_t operands =
        builtin_options(words,
                        name == "read"     ? "adinNptu"
                        : name == "printf" ? "v"
                                           : "",
                        [&](char c, const ShellWord* value) {
                          if (!value || !((name == "read" && c == 'a') || (name == "printf" && c == 'v'))) return;
                          if (!value->is_literal()) return values_.forget_all();
                          set.push_back(value->text);
                        });
    if (name == "read")
      for (size_t i = operands; i < words.size(); ++i) {
        if (!words[i].is_literal()) values_.forget_all();
        set.push_back(words[i].text);
      }
    if (name == "getopts" && operands + 1 < words.size()) set.push_back(words[operands + 1].text);
    for (const std::string& variable : set) {
      // read 'a[$(cmd)]' is quoted text, judged where it stands.
      const size_t bracket = variable.find('[');
      values_.forget(variable.substr(0, bracket));
    }
    return;
  }
  if (name == "unset") {
    bool functions = false;
    const size_t operands =
        builtin_options(words, "", [&](char c, const ShellWord*) { functions = functions || c == 'f'; });
    if (functions) return;
    for (size_t i = operands; i < words.size(); ++i) {
      if (!words[i].is_literal()) return values_.forget_all();
      values_.assign(words[i].text, std::nullopt);
    }
    return;
  }
  if (name == "shopt") {
    // nullglob can make a glob that names a program vanish.
    if (std::any_of(words.begin() + 1, words.end(),
                    [](const ShellWord& w) { return is_word(w, "-s") || !w.is_literal(); }))
      values_.globs_may_vanish();
    return;
  }
  if (name == "declare" || name == "typeset" || name == "local" || name == "export" || name == "readonly") {
    bool functions = false;
    bool transforms = false;
    size_t i = 1;
    for (; i < words.size(); ++i) {
      if (is_word(words[i], "--")) {
        ++i;
        break;
      }
      if (!words[i].is_literal()) {
        values_.forget_all();
        continue;
      }
      if (!is_option(words[i])) break;
      const std::string& flags = words[i].text;
      // -n makes a name stand for another variable.
      if (flags.find('n') != std::string::npos && flags[0] == '-' && name != "export") values_.forget_all();
      if (flags.find_first_of("fF") != std::string::npos) functions = true;
      if (flags.find_first_of("aAilucn") != std::string::npos) transforms = true;
    }
    if (functions) return;
    for (; i < words.size(); ++i) {
      const ShellWord& word = words[i];
      if (!word.is_literal() && word.assignment_prefix() == 0) {
        values_.forget_all();
        continue;
      }
      if (word.assignment_prefix() == 0) {
        if (name == "local") values_.assign(word.text, std::nullopt);
        continue;
      }
      assignment(word, false, command, input, context);
      if (transforms) values_.forget(word.text.substr(0, word.text.find_first_of("[+=")));
    }
  }
}

}  // namespace uruz
