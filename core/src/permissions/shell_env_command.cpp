// env and the string of its -S option (shell_wrapper_programs.hpp).
#include <fmt/format.h>

#include "permissions/shell_options.hpp"
#include "permissions/shell_values.hpp"
#include "permissions/shell_wrapper_programs.hpp"

namespace uruz {
namespace {

using Kind = WrappedCommand::Kind;
using A = LongOption::Arg;

// Whether an option takes a value decides where the command starts: in "env --unset A rm x" the A
// belongs to the option, while in "env --block-signal rm x" the next word is already the command.
constexpr LongOption kEnvLong[] = {
    {"ignore-environment"},
    {"null"},
    {"unset", A::Required},
    {"chdir", A::Required},
    {"split-string", A::Required},
    {"block-signal", A::Optional},
    {"default-signal", A::Optional},
    {"ignore-signal", A::Optional},
    {"list-signal-handling"},
    {"debug"},
    {"help"},
    {"version"},
};

// -S inside -S is followed this far.
constexpr int kMaxSplits = 4;

// Thrown while split_string reads and caught in env_reading, where why completes the sentence "the
// string of env -S cannot be read: ...".
struct SplitError {
  std::string why;
};

bool is_split_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The words env makes of the string of -S. "${NAME}" takes the variable's value
// when it has one known value; otherwise it stays as written, its value unknown.
std::vector<ShellWord> split_string(std::string_view s, ShellValues& values) {
  std::vector<ShellWord> words;
  ShellWord word;
  // Tells an empty word from no word: a pair of quotes with nothing inside makes an empty
  // argument, a run of blanks makes none.
  bool started = false;
  auto finish = [&] {
    if (started) words.push_back(std::move(word));
    word = ShellWord{};
    started = false;
  };
  // Called with i on the "$" and leaves it on the "}", so the step of the main loop moves past it.
  auto variable = [&](size_t& i) {
    if (i + 1 >= s.size() || s[i + 1] != '{')
      throw SplitError{fmt::format("only ${{NAME}} expands, not what follows \"{}\"", s.substr(0, i))};
    const size_t close = s.find('}', i);
    if (close == std::string_view::npos) throw SplitError{"a \"${\" without its \"}\""};
    const std::string_view name = s.substr(i + 2, close - i - 2);
    if (!is_shell_name(name)) throw SplitError{fmt::format("\"{}\" is no variable name", name)};
    std::optional<std::vector<ShellValues::Value>> value = values.values(name);
    if (value && value->size() == 1) {
      // The value is added as Quoted and never scanned for blanks: with X holding "a b", "${X}"
      // stays one word. A variable known to be unset adds no text.
      if (const ShellValues::Value& v = value->front()) word.add(v->text, ShellWord::Quoted);
    } else {
      word.add_expansion(s.substr(i, close - i + 1), ShellWord::Expanded);
    }
    i = close;
    started = true;
  };
  // The character an escape gives, or 0 for "\_" outside quotes and "\c".
  auto escape = [&](char c, bool in_double) -> char {
    switch (c) {
      case 'f': return '\f';
      case 'n': return '\n';
      case 'r': return '\r';
      case 't': return '\t';
      case 'v': return '\v';
      case '#':
      case '$':
      case '"':
      case '\'':
      case '\\': return c;
      // Inside double quotes it is a space within the word; outside, the zero tells the main loop
      // to end the word.
      case '_': return in_double ? ' ' : '\0';
      case 'c':
        if (in_double) throw SplitError{"\"\\c\" inside double quotes"};
        return '\0';
      default: throw SplitError{fmt::format("the escape \"\\{}\"", c)};
    }
  };
  enum class Quote { None, Single, Double } quote = Quote::None;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quote == Quote::Single) {
      // Inside single quotes a backslash is special only before a quote or another backslash, so
      // 'a\'b' gives a'b while 'a\n' keeps both its characters.
      if (c == '\'') quote = Quote::None;
      else if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\'' || s[i + 1] == '\\'))
        word.add(s[++i], ShellWord::Quoted);
      else word.add(c, ShellWord::Quoted);
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= s.size()) throw SplitError{"a backslash at its end"};
      const char next = s[++i];
      const char given = escape(next, quote == Quote::Double);
      // Both "\c" and "\_" come back as zero, so next tells them apart. "\c" drops the rest of the
      // string, and the word begun before it is still finished below.
      if (given == '\0' && next == 'c') break;
      if (given == '\0') {
        finish();
        continue;
      }
      word.add(given, ShellWord::Quoted);
      started = true;
      continue;
    }
    // Comes after the single-quote branch and before the double-quote one, so variables expand in
    // double quotes and outside quotes but not in single ones.
    if (c == '$') {
      variable(i);
      continue;
    }
    if (quote == Quote::Double) {
      if (c == '"') quote = Quote::None;
      else word.add(c, ShellWord::Quoted);
      continue;
    }
    if (is_split_blank(c)) {
      finish();
    } else if (c == '#' && !started) {
      // A "#" starts a comment only where a word could begin: "a #b" gives a alone, "a#b" is one
      // word.
      break;
    } else if (c == '\'' || c == '"') {
      quote = c == '\'' ? Quote::Single : Quote::Double;
      started = true;
    } else {
      word.add(c, ShellWord::Quoted);
      started = true;
    }
  }
  if (quote != Quote::None) throw SplitError{"a quote left open"};
  // The last word has no blank behind it to end it.
  finish();
  return words;
}

// Whether env takes `word` for NAME=VALUE: a literal "=" after a literal name.
bool is_env_assignment(const ShellWord& word) {
  const size_t eq = word.text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  // Includes the "=" itself and stops there, so "A=$X" is an assignment even though its value is
  // not known.
  for (size_t i = 0; i <= eq; ++i)
    if (word.origin[i] != ShellWord::Plain && word.origin[i] != ShellWord::Quoted) return false;
  return true;
}

// Goes through each way the options can be read and gathers the commands of all of them in out.
// For -S it rebuilds the word list and calls itself, with splits as the depth.
WrappedCommand env_reading(std::span<const ShellWord> words, ShellValues& values, int splits) {
  const OptionSyntax syntax{"i0v", "uCS", "", kEnvLong, false, false, true};
  OptionReadings readings = read_options("env", words, syntax);
  if (!readings.unknown.empty()) return WrappedCommand{Kind::Unknown, {}, std::move(readings.unknown), {}};
  WrappedCommand out{Kind::RunsNothing, {}, {}, {}};
  // The first Unknown replaces all that was gathered, and later results no longer change it.
  // Assignments alone do not turn the outcome into Runs.
  auto take = [&](WrappedCommand inner) {
    if (inner.kind == Kind::Unknown) {
      if (out.kind != Kind::Unknown) out = std::move(inner);
      return;
    }
    if (out.kind == Kind::Unknown) return;
    for (auto& command : inner.commands) out.commands.push_back(std::move(command));
    for (auto& assignment : inner.assignments) out.assignments.push_back(std::move(assignment));
    if (!out.commands.empty()) out.kind = Kind::Runs;
  };
  for (const OptionReading& reading : readings.readings) {
    if (reading.has("--help") || reading.has("--version")) continue;
    const SeenOption* split = nullptr;
    for (const SeenOption& option : reading.options)
      if ((option.name == "-S" || option.name == "--split-string") && option.value) {
        split = &option;
        // The first -S is enough, because the words behind it are read again in the call below,
        // along with any further -S.
        break;
      }
    if (split) {
      if (splits == kMaxSplits) {
        take(WrappedCommand{Kind::Unknown, {}, fmt::format("env -S runs env -S more than {} deep", kMaxSplits), {}});
        continue;
      }
      // An expansion of the line in the string: the words it splits into are not known.
      if (!split->value->is_literal()) {
        take(WrappedCommand{
            Kind::Unknown, {}, fmt::format("env -S with a string that is not literal: {}", split->value->shown()), {}});
        continue;
      }
      // Keeps env as the first word, as a reading expects it there. "env -S 'A=1 sh' x" is read
      // again as "env A=1 sh x".
      std::vector<ShellWord> again{words.front()};
      try {
        std::vector<ShellWord> split_words = split_string(split->value->text, values);
        again.insert(again.end(), split_words.begin(), split_words.end());
      } catch (const SplitError& e) {
        take(WrappedCommand{Kind::Unknown, {}, fmt::format("the string of env -S cannot be read: {}", e.why), {}});
        continue;
      }
      // What follows it is read again after the words it makes.
      again.insert(again.end(), words.begin() + static_cast<ptrdiff_t>(split->after), words.end());
      take(env_reading(again, values, splits + 1));
      continue;
    }
    WrappedCommand one{Kind::RunsNothing, {}, {}, {}};
    size_t k = 0;
    for (; k < reading.operands.size(); ++k) {
      const ShellWord& word = words[reading.operands[k]];
      if (is_env_assignment(word)) {
        one.assignments.push_back(word);
        continue;
      }
      // A word whose value is not known may be the command or NAME=VALUE.
      if (!word.is_literal()) {
        // Both meanings are kept: for "env $X rm y" this adds "$X rm y" as a command, and the loop
        // then goes on as if $X were an assignment and finds "rm y".
        WrappedCommand as_command{Kind::Runs,
                                  {{words.begin() + static_cast<ptrdiff_t>(reading.operands[k]), words.end()}},
                                  {},
                                  one.assignments};
        take(std::move(as_command));
        continue;
      }
      break;
    }
    if (k < reading.operands.size()) {
      one.kind = Kind::Runs;
      // Copied from words and not from the operands, so the command keeps its own options: "env rm
      // -f x" gives "rm -f x". With no operand left, env runs nothing.
      one.commands.emplace_back(words.begin() + static_cast<ptrdiff_t>(reading.operands[k]), words.end());
    }
    take(std::move(one));
  }
  return out;
}

}  // namespace

WrappedCommand env_command(std::span<const ShellWord> words, ShellValues& values) {
  return env_reading(words, values, 0);
}

}  // namespace uruz
