// One word of a shell command line as the shell reads it: its text after quote
// removal, with every expansion kept as written, and where each character of that
// text came from. What a word's value will be when the line runs is known only
// where no expansion is involved; these operations say how much of it is known.
// Plain data; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace uruz {

struct ShellWord {
  // Where a character of `text` came from.
  enum Origin : char {
    Plain = 'p',     // unquoted literal: may be a glob, a brace or a reserved word
    Quoted = 'q',    // literal inside quotes or after a backslash
    Expanded = 'x',  // an expansion inside double quotes, a tilde prefix: one word, value unknown
    Split = 's',     // an unquoted expansion: its value may become several words
  };

  std::string text;
  std::string origin;   // one Origin per character of `text`
  bool quoted = false;  // quotes or a backslash were written in it, even around nothing

  void add(char c, Origin from);
  void add(std::string_view s, Origin from);
  // Marks every character from `start` on as `from`.
  void mark_from(size_t start, Origin from);

  bool empty() const { return text.empty(); }
  // Only unquoted literal characters: the word may be a reserved word or an operator.
  bool is_plain() const;
  // No expansion: the word's value is `text`.
  bool is_literal() const;
  // An unquoted expansion anywhere in the word.
  bool splits() const;
  // An unquoted glob character or brace expansion: the word may become other words.
  bool has_pattern() const;
  // The length of "NAME=", "NAME+=" or "NAME[...]=" when the word assigns a
  // variable (its name unquoted), else 0.
  size_t assignment_prefix() const;
  // The last path component of the program the word names when that is known
  // before the line runs: no unquoted expansion, no pattern, and only literal
  // characters after the last literal "/".
  std::optional<std::string> program_name() const;
};

// Whether `c` may stand in a shell variable name.
bool is_shell_name_char(char c);

}  // namespace uruz
