#include "permissions/shell_wrappers.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "permissions/shell_parser.hpp"

namespace uruz {
namespace {

using Kind = WrappedCommand::Kind;

// A wrapper's options as its option reader takes them. Every one of these
// wrappers stops reading options at its first operand.
struct OptionTable {
  std::string_view with_value;      // short options whose value is attached or the next word
  std::string_view optional_value;  // short options whose value, if any, is attached
  std::span<const std::string_view> long_with_value;
  std::string_view prints;  // short options that make it print instead of running the command
  bool lone_dash = false;   // "-" alone is an option
};

struct SeenOption {
  std::string name;  // "-I", "--replace"
  ShellWord value;
  bool has_value = false;
};

struct OptionScan {
  size_t operand = 0;  // the first word that is not an option
  std::vector<SeenOption> seen;
  std::string unknown;
};

ShellWord literal_word(std::string_view text) {
  ShellWord word;
  word.add(text, ShellWord::Quoted);
  return word;
}

OptionScan scan_options(std::string_view program, std::span<const ShellWord> words, const OptionTable& table) {
  OptionScan scan;
  auto take_next = [&](size_t& i) -> std::optional<ShellWord> {
    if (i + 1 >= words.size()) return std::nullopt;
    const ShellWord& value = words[++i];
    if (value.splits()) scan.unknown = fmt::format("an expansion among the options of {}: {}", program, value.text);
    return value;
  };
  size_t i = 1;
  for (; i < words.size() && scan.unknown.empty(); ++i) {
    const ShellWord& word = words[i];
    if (word.splits()) {
      scan.unknown = fmt::format("an expansion among the options of {}: {}", program, word.text);
      break;
    }
    if (!word.is_literal()) break;
    const std::string_view text = word.text;
    if (text == "--") {
      ++i;
      break;
    }
    if (text == "-" && table.lone_dash) continue;
    if (text.size() < 2 || text[0] != '-') break;
    if (text.starts_with("--")) {
      const size_t eq = text.find('=');
      SeenOption option{std::string(text.substr(0, eq)), {}, false};
      if (eq != std::string_view::npos) {
        option.value = literal_word(text.substr(eq + 1));
        option.has_value = true;
      } else if (std::find(table.long_with_value.begin(), table.long_with_value.end(), option.name) !=
                 table.long_with_value.end()) {
        if (auto value = take_next(i)) {
          option.value = std::move(*value);
          option.has_value = true;
        }
      }
      scan.seen.push_back(std::move(option));
      continue;
    }
    for (size_t k = 1; k < text.size(); ++k) {
      const char c = text[k];
      SeenOption option{std::string{'-', c}, {}, false};
      const bool takes = table.with_value.find(c) != std::string_view::npos;
      const bool may_take = table.optional_value.find(c) != std::string_view::npos;
      if ((takes || may_take) && k + 1 < text.size()) {
        option.value = literal_word(text.substr(k + 1));
        option.has_value = true;
      } else if (takes) {
        if (auto value = take_next(i)) {
          option.value = std::move(*value);
          option.has_value = true;
        }
      }
      scan.seen.push_back(std::move(option));
      if (takes || may_take) break;
    }
  }
  scan.operand = std::min(i, words.size());
  return scan;
}

bool prints_only(const OptionScan& scan, const OptionTable& table) {
  for (const SeenOption& option : scan.seen) {
    if (option.name == "--help" || option.name == "--version") return true;
    if (option.name.size() == 2 && table.prints.find(option.name[1]) != std::string_view::npos) return true;
  }
  return false;
}

WrappedCommand runs(std::span<const ShellWord> words, size_t from) {
  if (from >= words.size()) return WrappedCommand{Kind::RunsNothing, {}, {}};
  return WrappedCommand{
      Kind::Runs, std::vector<ShellWord>(words.begin() + static_cast<ptrdiff_t>(from), words.end()), {}};
}

WrappedCommand unknown(std::string why) { return WrappedCommand{Kind::Unknown, {}, std::move(why)}; }

// Whether `word` sets a variable for env: a literal "=" in it.
bool is_env_assignment(const ShellWord& word) {
  for (size_t i = 0; i < word.text.size(); ++i)
    if (word.text[i] == '=' && (word.origin[i] == ShellWord::Plain || word.origin[i] == ShellWord::Quoted)) return true;
  return false;
}

// env: options ("-" alone clears the environment), then NAME=VALUE words, then
// the command. The string of -S is split into words that stand in its place.
WrappedCommand env_command(std::span<const ShellWord> words, ShellReadBudget& budget, int depth) {
  static constexpr std::array<std::string_view, 3> kLong = {"--unset", "--chdir", "--split-string"};
  const OptionTable table{"uCS", "", kLong, "", true};
  const std::span<const ShellWord> rest = words;
  OptionScan scan = scan_options("env", rest, table);
  if (!scan.unknown.empty()) return unknown(std::move(scan.unknown));
  if (prints_only(scan, table)) return WrappedCommand{Kind::RunsNothing, {}, {}};
  size_t i = scan.operand;
  while (i < rest.size() && !rest[i].splits() && is_env_assignment(rest[i])) ++i;
  for (const SeenOption& option : scan.seen) {
    if (option.name != "-S" && option.name != "--split-string") continue;
    if (!option.value.is_literal())
      return unknown(fmt::format("env -S with a string that is not literal: {}", option.value.text));
    ShellScript split;
    try {
      read_shell_script(option.value.text, split, budget, depth + 1);
    } catch (const ShellSyntaxError& e) {
      return unknown(fmt::format("the string of env -S cannot be read: {}", e.what()));
    }
    if (split.commands.size() > 1 || (split.commands.size() == 1 && !split.commands[0].redirects.empty()))
      return unknown(fmt::format("env -S with a string that is not a list of words: {}", option.value.text));
    // What the string splits into comes first, and env reads it as it reads its
    // own arguments.
    std::vector<ShellWord> again{rest.front()};
    if (!split.commands.empty()) {
      const ShellCommand& c = split.commands[0];
      again.insert(again.end(), c.assignments.begin(), c.assignments.end());
      again.insert(again.end(), c.words.begin(), c.words.end());
    }
    again.insert(again.end(), rest.begin() + static_cast<ptrdiff_t>(scan.operand), rest.end());
    return WrappedCommand{Kind::Runs, std::move(again), {}};
  }
  return runs(rest, i);
}

// xargs: options, then the command (echo when none), whose words holding the
// replacement string of -I, -i or --replace take input only known as it runs.
WrappedCommand xargs_command(std::span<const ShellWord> words) {
  static constexpr std::array<std::string_view, 6> kLong = {"--arg-file",  "--delimiter", "--max-args",
                                                            "--max-procs", "--max-chars", "--process-slot-var"};
  const OptionTable table{"aEILnPsd", "eil", kLong, ""};
  OptionScan scan = scan_options("xargs", words, table);
  if (!scan.unknown.empty()) return unknown(std::move(scan.unknown));
  if (prints_only(scan, table)) return WrappedCommand{Kind::RunsNothing, {}, {}};
  std::string replace;
  for (const SeenOption& option : scan.seen) {
    if (option.name == "-I") replace = option.value.text;
    else if (option.name == "-i" || option.name == "--replace") replace = option.has_value ? option.value.text : "{}";
  }
  WrappedCommand inner = runs(words, scan.operand);
  if (inner.kind == Kind::RunsNothing) inner = WrappedCommand{Kind::Runs, {literal_word("echo")}, {}};
  if (!replace.empty())
    for (ShellWord& word : inner.words)
      if (word.text.find(replace) != std::string::npos) word.mark_from(0, ShellWord::Split);
  return inner;
}

WrappedCommand with_options(std::string_view program, std::span<const ShellWord> words, const OptionTable& table,
                            size_t operands_before_command = 0) {
  OptionScan scan = scan_options(program, words, table);
  if (!scan.unknown.empty()) return unknown(std::move(scan.unknown));
  if (prints_only(scan, table)) return WrappedCommand{Kind::RunsNothing, {}, {}};
  return runs(words, scan.operand + operands_before_command);
}

}  // namespace

WrappedCommand wrapped_command(std::string_view program, std::span<const ShellWord> words, ShellReadBudget& budget,
                               int depth) {
  static constexpr std::array<std::string_view, 1> kNiceLong = {"--adjustment"};
  static constexpr std::array<std::string_view, 2> kTimeLong = {"--format", "--output"};
  static constexpr std::array<std::string_view, 2> kTimeoutLong = {"--kill-after", "--signal"};
  if (program == "command") return with_options(program, words, OptionTable{"", "", {}, "vV"});
  if (program == "builtin") return with_options(program, words, OptionTable{});
  if (program == "exec") return with_options(program, words, OptionTable{"a", "", {}, ""});
  if (program == "nohup") return with_options(program, words, OptionTable{});
  if (program == "nice") return with_options(program, words, OptionTable{"n", "", kNiceLong, ""});
  if (program == "time") return with_options(program, words, OptionTable{"fo", "", kTimeLong, ""});
  // The first operand of timeout is the duration.
  if (program == "timeout") return with_options(program, words, OptionTable{"ks", "", kTimeoutLong, ""}, 1);
  if (program == "env") return env_command(words, budget, depth);
  if (program == "xargs") return xargs_command(words);
  return WrappedCommand{};
}

}  // namespace uruz
