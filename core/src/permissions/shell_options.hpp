// How a program reads the options on its command line, as the GNU option reader
// does: clusters of short options, a value attached or in the next word (or only
// attached, for an optional value), long options by any unique abbreviation with
// "=value" or the next word, "--" to end them; the first operand ends them unless
// the program takes options among its operands too. A word whose value is not
// known before the line runs may be read in more than one way: each way is one
// reading. Pure; any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "permissions/shell_word.hpp"

namespace uruz {

struct LongOption {
  enum Arg { None, Required, Optional };
  std::string_view name;
  Arg arg = None;
};

struct OptionSyntax {
  std::string_view no_value;        // short options without a value
  std::string_view with_value;      // short options whose value is attached or the next word
  std::string_view optional_value;  // short options whose value, if any, is attached
  std::span<const LongOption> longs;
  bool permute = false;           // options may stand among the operands
  bool long_only = false;         // "-name" is a long option too
  bool lone_dash_option = false;  // "-" alone is an option ("env -")
};

struct SeenOption {
  std::string name;  // "-c", or the long option's whole name: "--command"
  std::optional<ShellWord> value;
  size_t after = 0;  // the index of the first word after the option and its value
};

struct OptionReading {
  std::vector<SeenOption> options;
  std::vector<size_t> operands;  // indices of the operand words, in order; all that follow the first without `permute`

  bool has(std::string_view name) const;
  // The value of the last `name` seen.
  const ShellWord* value(std::string_view name) const;
};

struct OptionReadings {
  std::vector<OptionReading> readings;  // none: every way of reading fails, so nothing runs
  std::string unknown;                  // why the options cannot be read
};

// Every way `program` (words[0]) can read `words`. A word given by an expansion
// whose value is unknown may be an operand, an option without a value, an option
// that takes the next word, or "--". A known word that is no option of `syntax`
// makes the reading unknown; one the program would refuse (an ambiguous
// abbreviation, a missing value) makes it fail.
OptionReadings read_options(std::string_view program, std::span<const ShellWord> words, const OptionSyntax& syntax);

}  // namespace uruz
