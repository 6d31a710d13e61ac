/*
 * Splits the words of one command line into the ways its program could read them as options and
 * operands. read_options starts a scanner at word 1 with an empty reading; the scanner goes left
 * to right and calls itself for the other meanings of a word that is not literal. These branches
 * share one result: done adds a finished reading, and give_up stores a reason that stops the rest.
 * A branch that returns without either adds nothing, which is how a command line the program would
 * refuse drops out.
 */
#include "permissions/shell_options.hpp"

#include <fmt/format.h>

namespace uruz {
namespace {

// Ways of reading one command's options that are followed.
constexpr size_t kMaxOptionReadings = 16;

struct OptionScanner {
  std::string_view program;
  std::span<const ShellWord> words;
  const OptionSyntax& syntax;
  OptionReadings out;

  // Optional values do not count: they are attached, so they never use up the word after the
  // option.
  bool has_values() const {
    if (!syntax.with_value.empty()) return true;
    for (const LongOption& o : syntax.longs)
      if (o.arg == LongOption::Required) return true;
    return false;
  }

  void give_up(std::string why) {
    if (out.unknown.empty()) out.unknown = std::move(why);
  }

  void done(OptionReading reading) {
    // An unknown word can split a reading into as many as four, so the number grows exponentially.
    // The 17th reading makes the whole result unknown instead of being dropped unnoticed.
    if (out.readings.size() == kMaxOptionReadings)
      return give_up(fmt::format("the options of {} can be read in too many ways", program));
    out.readings.push_back(std::move(reading));
  }

  // The long option `name` abbreviates: exact, or the one it begins; nothing when
  // none, `ambiguous` when several.
  const LongOption* find_long(std::string_view name, bool& ambiguous) const {
    ambiguous = false;
    const LongOption* found = nullptr;
    for (const LongOption& o : syntax.longs) {
      if (o.name == name) return &o;
      if (!o.name.starts_with(name)) continue;
      // Matches that take their values the same way are not told apart: the first in the list
      // stands for them.
      if (found && found->arg != o.arg) ambiguous = true;
      found = found ? found : &o;
    }
    if (ambiguous) return nullptr;
    return found;
  }

  // From word `i` on; `ended` once the options are over.
  void read(size_t i, OptionReading reading, bool ended) {
    for (; i < words.size(); ++i) {
      if (!out.unknown.empty()) return;
      const ShellWord& word = words[i];
      if (ended) {
        reading.operands.push_back(i);
        continue;
      }
      if (!word.is_literal()) {
        const bool dash = !word.text.empty() && word.text[0] == '-' &&
                          (word.origin[0] == ShellWord::Plain || word.origin[0] == ShellWord::Quoted);
        const bool known_start =
            !word.text.empty() && (word.origin[0] == ShellWord::Plain || word.origin[0] == ShellWord::Quoted);
        // A literal first character other than a dash settles it: "src/$X" is an operand whatever
        // X holds.
        if (known_start && !dash) {
          reading.operands.push_back(i);
          if (!syntax.permute) ended = true;
          continue;
        }
        // An operand, "--", an option alone, or one that takes the next word.
        if (!dash) {
          // The branch needs its own copy, because `reading` goes on below as the case of an
          // option alone.
          OptionReading operand = reading;
          operand.operands.push_back(i);
          read(i + 1, std::move(operand), !syntax.permute);
        }
        // Read as "--", the word leaves no trace in the reading and all that follows is operands.
        read(i + 1, reading, true);
        if (has_values()) read(i + 2, reading, false);
        SeenOption alone{word.text, std::nullopt, i + 1};
        reading.options.push_back(std::move(alone));
        continue;
      }
      const std::string_view text = word.text;
      if (text == "--") {
        ended = true;
        continue;
      }
      if (text == "-" && syntax.lone_dash_option) {
        reading.options.push_back(SeenOption{"-", std::nullopt, i + 1});
        continue;
      }
      // A lone "-" ends up here too, unless the syntax makes it an option.
      if (text.size() < 2 || text[0] != '-') {
        reading.operands.push_back(i);
        if (!syntax.permute) ended = true;
        continue;
      }
      const bool is_long = text.starts_with("--") || (syntax.long_only && text.size() > 2);
      if (is_long) {
        const std::string_view body = text.substr(text.starts_with("--") ? 2 : 1);
        const size_t eq = body.find('=');
        bool ambiguous = false;
        const LongOption* option = find_long(body.substr(0, eq), ambiguous);
        if (ambiguous) return;  // the program refuses it
        // With one dash, a word that matches no long option is tried again as a cluster of short
        // ones.
        if (option || text.starts_with("--")) {
          if (!option) return give_up(fmt::format("{} is given an option this check does not know: {}", program, text));
          SeenOption seen{"--" + std::string(option->name), std::nullopt};
          if (eq != std::string_view::npos) {
            if (option->arg == LongOption::None) return;
            ShellWord value;
            value.add(body.substr(eq + 1), ShellWord::Quoted);
            seen.value = std::move(value);
          } else if (option->arg == LongOption::Required) {
            if (i + 1 >= words.size()) return;
            seen.value = words[++i];
          }
          seen.after = i + 1;
          reading.options.push_back(std::move(seen));
          continue;
        }
      }
      // With "f" taking a value, "-xvf out" gives -x, -v and -f with "out"; "-fout" gives -f the
      // same value from the rest of the word.
      for (size_t k = 1; k < text.size(); ++k) {
        const char c = text[k];
        SeenOption seen{std::string{'-', c}, std::nullopt};
        const bool takes = syntax.with_value.find(c) != std::string_view::npos;
        const bool may_take = syntax.optional_value.find(c) != std::string_view::npos;
        if (!takes && !may_take && syntax.no_value.find(c) == std::string_view::npos)
          return give_up(fmt::format("{} is given an option this check does not know: -{}", program, c));
        if ((takes || may_take) && k + 1 < text.size()) {
          ShellWord value;
          value.add(text.substr(k + 1), ShellWord::Quoted);
          seen.value = std::move(value);
        } else if (takes) {
          if (i + 1 >= words.size()) return;
          seen.value = words[++i];
        }
        seen.after = i + 1;
        reading.options.push_back(std::move(seen));
        if (takes || may_take) break;
      }
    }
    done(std::move(reading));
  }
};

}  // namespace

bool OptionReading::has(std::string_view name) const {
  for (const SeenOption& o : options)
    if (o.name == name) return true;
  return false;
}

// The pointer leads into `options`, so it holds only while they stay unchanged. A later `name`
// without a value does not hide an earlier one with it.
const ShellWord* OptionReading::value(std::string_view name) const {
  const ShellWord* found = nullptr;
  for (const SeenOption& o : options)
    if (o.name == name && o.value) found = &*o.value;
  return found;
}

OptionReadings read_options(std::string_view program, std::span<const ShellWord> words, const OptionSyntax& syntax) {
  OptionScanner reader{program, words, syntax, {}};
  reader.read(1, OptionReading{}, false);
  // Readings found before the scan gave up are not all there are, so none is returned.
  if (!reader.out.unknown.empty()) reader.out.readings.clear();
  return std::move(reader.out);
}

}  // namespace uruz
