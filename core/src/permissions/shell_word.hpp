// One word of a shell command line as the shell reads it: its text after quote
// removal, with every expansion kept as written, and where each character of that
// text came from. What a word's value will be when the line runs is known only
// where no expansion is involved, or where the values of its expansions are known
// (shell_values.hpp); these operations say how much of it is known.
// Plain data; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace uruz {

struct ShellWord {
  // Where a character of `text` came from.
  enum Origin : char {
    Plain = 'p',     // unquoted literal: may be a glob, a brace or a reserved word
    Quoted = 'q',    // literal inside quotes or after a backslash
    Expanded = 'x',  // an expansion inside double quotes, a tilde prefix: one word, value unknown
    Split = 's',     // an unquoted expansion: its value may become several words
  };

  // Where one expansion stands in `text`, as written: "$x", "${x:-y}", "$(cmd)",
  // "`cmd`", "$((1))", "<(cmd)", "~user", an array's "(a b)".
  struct Expansion {
    size_t start = 0;
    size_t size = 0;
  };

  std::string text;
  std::string origin;                 // one Origin per character of `text`
  bool quoted = false;                // quotes or a backslash were written in it, even around nothing
  std::vector<Expansion> expansions;  // in the order they stand
  // The word as the line wrote it, when values the engine knows were put in for
  // its expansions (empty otherwise): what a reason shows in place of `text`.
  std::string written;
  // A field after the first that one word split into: as written, it is part of
  // the field before it.
  bool split_rest = false;

  void add(char c, Origin from);
  void add(std::string_view s, Origin from);
  // Adds one expansion as written.
  void add_expansion(std::string_view as_written, Origin from);
  // Adds `other` whole, its expansions with it.
  void append(const ShellWord& other);
  // Marks every character from `start` on as `from`.
  void mark_from(size_t start, Origin from);
  // The word from `start` on, with the expansions that lie there.
  ShellWord tail(size_t start) const;

  bool empty() const { return text.empty(); }
  // Only unquoted literal characters: the word may be a reserved word or an operator.
  bool is_plain() const;
  // No expansion: the word's value is `text`.
  bool is_literal() const;
  // An unquoted expansion anywhere in the word.
  bool splits() const;
  // Characters whose value is not known outside the expansions as written: what a
  // wrapper puts in as it runs (xargs -I, find's "{}").
  bool has_unknown_text() const;
  // An unquoted glob character or brace expansion: the word may become other words.
  bool has_pattern() const;
  // An unquoted brace expansion.
  bool has_brace_expansion() const;
  // The length of "NAME=", "NAME+=" or "NAME[...]=" when the word assigns a
  // variable (its name unquoted), else 0.
  size_t assignment_prefix() const;
  // The last path component of the program the word names when that is known
  // before the line runs: no brace expansion, and after the last literal "/" only
  // literal characters that are no glob. What stands before that "/" may be
  // anything: whatever it expands to, the program keeps that name.
  std::optional<std::string> program_name() const;
  // What a reason shows of the word.
  const std::string& shown() const { return written.empty() ? text : written; }
};

// Whether `c` may stand in a shell variable name.
bool is_shell_name_char(char c);
// Whether `name` is a shell variable name.
bool is_shell_name(std::string_view name);

}  // namespace uruz
