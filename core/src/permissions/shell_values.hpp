// What a reading of a bash command line knows of the values its variables can
// hold when the line runs, and the words its expansions make with them.
//
// A variable can hold the value the environment the command starts with gives it
// (when that environment is known), and every value the line assigns it anywhere:
// loops and functions run a line's commands in other orders than it writes them,
// so every assignment counts wherever it stands. A value is known when it is
// literal, or made of values that are known. A variable has no known value when
// the line sets it in a way that does not show the value (read, a substitution,
// an array), when the shell sets it itself (PWD, RANDOM, BASH_*), or when the line
// reads a file into its shell (source, a start-up file), which may set any
// variable. Facts only grow; a reading that asked for a fact that changed later
// is made again (`stale`).
//
// One reading uses one ShellValues; not thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "permissions/shell_word.hpp"
#include "process/env_map.hpp"

namespace uruz {

class ShellValues {
 public:
  // One value: a word without expansions (its unquoted glob characters standing
  // for the names a loop over a glob gives), or nothing for an unset variable.
  using Value = std::optional<ShellWord>;

  // `environment`: what the command starts with; null when it is not known.
  explicit ShellValues(std::shared_ptr<const EnvMap> environment);

  // The values `name` can hold, or nothing when they cannot be known.
  std::optional<std::vector<Value>> values(std::string_view name);
  // The values the line itself gives `name`, known even where others may come
  // from elsewhere (an environment not known, a file the line reads).
  std::vector<Value> line_values(std::string_view name);
  // The value of `name` in the environment the command starts with, when known.
  std::optional<std::string> environment_value(std::string_view name) const;

  // The line gives `name` the value `value` (unset: nothing) somewhere.
  void assign(std::string_view name, Value value);
  // The line sets `name` before anything else runs: its value in the
  // environment never counts.
  void set_first(std::string_view name);
  // The line gives `name` a value it does not show.
  void forget(std::string_view name);
  // The line may give every variable a value it does not show.
  void forget_all();
  // The line may change how unquoted values split into words (IFS).
  void split_unknown();
  // The line may make a glob that matches nothing vanish (shopt).
  void globs_may_vanish();

  // The line may change its shell's own input (exec < FILE).
  void input_may_change();

  bool splitting_known();
  bool globs_stay();
  bool input_stays();

  // The line makes `name` run `words` in its place (an alias, hash -p, BASH_CMDS).
  void map_command(std::string_view name, std::vector<ShellWord> words);
  // What the line makes `name` run in its place.
  std::vector<std::vector<ShellWord>> mapped(std::string_view name);

  // Whether a fact changed after the reading asked for it.
  bool stale() const { return stale_; }
  // A new reading: what was asked is forgotten, the facts are kept.
  void start_reading();

 private:
  struct Facts {
    std::vector<Value> values;
    bool unknown = false;
  };

  void asked(std::string_view name);
  void changed(std::string_view name);

  std::shared_ptr<const EnvMap> environment_;
  std::unordered_map<std::string, Facts> assigned_;
  std::unordered_map<std::string, std::vector<std::vector<ShellWord>>> mapped_;
  std::set<std::string, std::less<>> set_first_;
  bool all_unknown_ = false;
  bool split_unknown_ = false;
  bool globs_vanish_ = false;
  bool input_changes_ = false;
  std::set<std::string, std::less<>> asked_;
  bool asked_flags_ = false;
  bool stale_ = false;
};

// The fields `word` becomes, for each way the known values of its expansions can
// go (at most a few dozen; past that its expansions count as unknown): values
// put in (where a variable may also hold a value not known, the values the line
// gives it and the expansion as written), an unquoted value split at blanks and its glob characters kept as
// such, an unquoted expansion that makes nothing gone. With `split` false (an
// assignment's value, a here-string) the word stays one word. An expansion whose
// value is not known stays as written, as one piece of one field.
std::vector<std::vector<ShellWord>> expand_word(const ShellWord& word, ShellValues& values, bool split = true);

// The words of a command for each way their known values can go: the lists of
// `expand_word` of each word, joined, at most a few dozen.
std::vector<std::vector<ShellWord>> expand_words(std::span<const ShellWord> words, ShellValues& values);

// A simple parameter expansion as written: "$NAME", "${NAME}", or
// "${NAME OP WORD}" with a literal WORD and OP one of ":-", "-", ":=", "=",
// ":+", "+", ":?", "?".
struct ParameterExpansion {
  std::string name;
  std::string op;  // "" for "$NAME" and "${NAME}"
  std::string word;
};
std::optional<ParameterExpansion> parameter_expansion(std::string_view as_written);

}  // namespace uruz
