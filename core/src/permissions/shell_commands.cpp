#include "permissions/shell_commands.hpp"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

#include "permissions/shell_parser.hpp"
#include "permissions/shell_wrappers.hpp"
#include "utf8_text.hpp"

namespace uruz {
namespace {

constexpr std::array<std::string_view, 7> kShells = {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash"};
// Wrappers inside wrappers ("nice nohup timeout 5 env rm") are followed this far.
constexpr int kMaxWrappers = 16;

// A word as a reason shows it: its first line, cut short when long.
std::string shown(std::string_view text) {
  constexpr size_t kMax = 80;
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const size_t cut = std::min(text.find('\n'), utf8::floor_char_boundary(text, kMax));
  if (cut >= text.size()) return std::string(text);
  return std::string(text.substr(0, cut)) + "...";
}

// Whether a literal option word of `words` (before the first operand) sets `flag`.
bool has_option(std::span<const ShellWord> words, char flag) {
  for (const ShellWord& word : words.subspan(1)) {
    if (!word.is_literal()) return true;
    if (word.text == "--" || word.text.size() < 2 || word.text[0] != '-') return false;
    if (word.text.find(flag) != std::string::npos) return true;
  }
  return false;
}

class Judge {
 public:
  explicit Judge(const std::function<bool(std::string_view)>& matches) : matches_(matches) {}

  ShellCommandCheck result;

  void script(std::string_view text, int depth) {
    ShellScript parsed;
    try {
      read_shell_script(text, parsed, budget_, depth);
    } catch (const ShellSyntaxError& e) {
      set_unknown(fmt::format("the command cannot be read: {}", e.what()));
    }
    // What was read before an error runs too.
    for (const ShellCommand& command : parsed.commands) {
      if (result.matched) return;
      judge(command, parsed, depth);
    }
  }

 private:
  const std::function<bool(std::string_view)>& matches_;
  ShellReadBudget budget_;

  void set_unknown(std::string why) {
    if (result.unknown.empty()) result.unknown = std::move(why);
  }

  void see(std::span<const ShellWord> words, std::string_view program) {
    std::string rest;
    for (size_t i = 1; i < words.size(); ++i) {
      rest += ' ';
      rest += words[i].text;
    }
    if (matches_(words[0].text + rest) || (program != words[0].text && matches_(std::string(program) + rest)))
      result.matched = true;
  }

  void judge(const ShellCommand& command, const ShellScript& script, int depth) {
    std::vector<ShellWord> words = command.words;
    for (int wrappers = 0; !words.empty() && !result.matched; ++wrappers) {
      const ShellWord& program = words[0];
      const std::optional<std::string> name = program.program_name();
      if (!name) {
        set_unknown(fmt::format("{} names the program: {}",
                                program.has_pattern() ? "a glob or brace expansion" : "a variable or substitution",
                                shown(program.text)));
        return;
      }
      see(words, *name);
      if (result.matched) return;
      if (wrappers == kMaxWrappers) {
        set_unknown(fmt::format("more than {} commands run one another", kMaxWrappers));
        return;
      }
      WrappedCommand inner = wrapped_command(*name, words, budget_, depth);
      switch (inner.kind) {
        case WrappedCommand::Kind::Runs: words = std::move(inner.words); continue;
        case WrappedCommand::Kind::Unknown: set_unknown(std::move(inner.unknown)); return;
        case WrappedCommand::Kind::RunsNothing: return;
        case WrappedCommand::Kind::NotAWrapper: break;
      }
      runs_script(*name, words, command, script, depth);
      return;
    }
  }

  // The scripts that a program of the shell's family, eval, trap and alias run.
  void runs_script(const std::string& name, std::span<const ShellWord> words, const ShellCommand& command,
                   const ShellScript& script, int depth) {
    if (std::find(kShells.begin(), kShells.end(), name) != kShells.end())
      return shell(name, words, command, script, depth);
    if (name == "source" || name == ".") return set_unknown(fmt::format("{} runs the commands of a file", name));
    if (name == "hash" && has_option(words, 'p')) return set_unknown("hash -p makes a name run another program");
    if (name == "enable" && has_option(words, 'f')) return set_unknown("enable -f loads commands from a file");
    if (name == "eval") return eval(words, depth);
    if (name == "trap") return trap(words, depth);
    if (name == "alias") return alias(words, depth);
  }

  void literal_script(const ShellWord& word, std::string_view what, int depth) {
    if (!word.is_literal()) return set_unknown(fmt::format("{} is not literal: {}", what, shown(word.text)));
    script(word.text, depth + 1);
  }

  void shell(const std::string& name, std::span<const ShellWord> words, const ShellCommand& command,
             const ShellScript& script, int depth) {
    bool from_string = false;
    bool from_input = false;
    size_t i = 1;
    for (; i < words.size(); ++i) {
      const ShellWord& word = words[i];
      if (!word.is_literal()) {
        if (word.splits() && !from_string)
          return set_unknown(fmt::format("an expansion among the options of {}: {}", name, shown(word.text)));
        break;
      }
      const std::string_view text = word.text;
      if (text == "--" || text == "-") {
        ++i;
        break;
      }
      if (text == "--version" || text == "--help") return;
      if (text == "--rcfile" || text == "--init-file") {
        ++i;
        continue;
      }
      if (text.starts_with("--")) continue;
      if (text.size() < 2 || (text[0] != '-' && text[0] != '+')) break;
      for (char c : text.substr(1)) {
        if (c == 'c') from_string = true;
        else if (c == 's') from_input = true;
        else if (c == 'o' || c == 'O') ++i;
      }
    }
    const std::span<const ShellWord> operands = words.subspan(std::min(i, words.size()));
    if (from_string) {
      if (operands.empty()) return set_unknown(fmt::format("{} -c is given its script only as it runs", name));
      return literal_script(operands[0], fmt::format("the script of {} -c", name), depth);
    }
    if (!from_input && !operands.empty())
      return set_unknown(fmt::format("{} runs the script file {}", name, shown(operands[0].text)));
    const ShellRedirect* input = nullptr;
    for (const ShellRedirect& r : command.redirects)
      if ((r.fd == -1 || r.fd == 0) && r.op.starts_with('<')) input = &r;
    if (input && input->op == "<<<")
      return literal_script(input->target, fmt::format("the here-string to {}", name), depth);
    if (input && input->here_doc)
      return literal_script(script.here_docs[*input->here_doc], fmt::format("the here-document to {}", name), depth);
    set_unknown(fmt::format("{} reads its commands from its input", name));
  }

  void eval(std::span<const ShellWord> words, int depth) {
    size_t i = 1;
    if (i < words.size() && words[i].is_literal() && words[i].text == "--") ++i;
    ShellWord joined;
    for (; i < words.size(); ++i) {
      if (!joined.empty()) joined.add(' ', ShellWord::Quoted);
      joined.add(words[i].text, ShellWord::Quoted);
      if (!words[i].is_literal()) joined.mark_from(joined.text.size() - words[i].text.size(), ShellWord::Split);
    }
    if (!joined.empty()) literal_script(joined, "the text of eval", depth);
  }

  // trap ACTION SIGNAL...: the action runs when a signal comes.
  void trap(std::span<const ShellWord> words, int depth) {
    size_t i = 1;
    while (i < words.size() && words[i].is_literal() && words[i].text.starts_with('-') && words[i].text != "-") {
      const bool end = words[i].text == "--";
      ++i;
      if (end) break;
    }
    if (words.size() - std::min(i, words.size()) < 2) return;
    if (words[i].is_literal() && words[i].text == "-") return;
    literal_script(words[i], "the action of trap", depth);
  }

  // alias NAME=VALUE: the value is read where the name stands.
  void alias(std::span<const ShellWord> words, int depth) {
    for (const ShellWord& word : words.subspan(1)) {
      const size_t eq = word.text.find('=');
      if (eq == std::string::npos || word.text.starts_with('-')) continue;
      ShellWord value;
      value.text = word.text.substr(eq + 1);
      value.origin = word.origin.substr(eq + 1);
      literal_script(value, "the value of alias", depth);
      if (result.matched) return;
    }
  }
};

}  // namespace

ShellCommandCheck check_shell_commands(std::string_view command_line,
                                       const std::function<bool(std::string_view)>& matches) {
  Judge judge(matches);
  judge.script(command_line, 0);
  return std::move(judge.result);
}

}  // namespace uruz
