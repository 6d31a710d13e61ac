/*
 * Collects what a command line does to its variables and works out the word lists its commands can
 * have. The setters add facts, while the queries note what was asked; a fact that changes after it
 * was asked for sets stale_, and the caller then calls start_reading and reads the line again with
 * the facts kept. expand_word turns each expansion into a list of choices through expansion_values
 * and rebuilds the word once per combination, and expand_words joins those results over a whole
 * command. Past the limits on values and combinations, an answer becomes unknown or an expansion
 * stays as written.
 */
#include "permissions/shell_values.hpp"

#include <algorithm>
#include <array>

namespace uruz {
namespace {

// Values one variable is followed to; past them it counts as unknown.
constexpr size_t kMaxValues = 16;
// Ways the known values of one word, or one command's words, can go.
constexpr size_t kMaxWays = 32;

// The variables bash sets or changes itself, whatever the environment says.
constexpr std::array<std::string_view, 36> kShellOwned = {
    "COLUMNS",   "COPROC",   "DIRSTACK", "EPOCHREALTIME", "EPOCHSECONDS", "EUID",   "FUNCNAME", "GROUPS",
    "HISTCMD",   "HISTFILE", "HOSTNAME", "HOSTTYPE",      "IFS",          "LINENO", "LINES",    "MACHTYPE",
    "MAILCHECK", "MAPFILE",  "OLDPWD",   "OPTARG",        "OPTERR",       "OPTIND", "OSTYPE",   "PIPESTATUS",
    "PPID",      "PS1",      "PS2",      "PS4",           "PWD",          "RANDOM", "REPLY",    "SECONDS",
    "SHELLOPTS", "SHLVL",    "SRANDOM",  "UID",
};
// Set by bash when the environment does not hold them.
constexpr std::array<std::string_view, 3> kShellDefaults = {"PATH", "SHELL", "TERM"};

// The prefix tests are broad, so a user's own BASHFUL counts as the shell's too and merely becomes
// unknown. The test is made in values; line_values still gives what the line assigned to such a
// name.
bool shell_owned(std::string_view name) {
  if (name.starts_with("BASH") || name.starts_with("COMP_") || name.starts_with("READLINE_") || name == "_")
    return true;
  return std::find(kShellOwned.begin(), kShellOwned.end(), name) != kShellOwned.end();
}

// Quoted here means plain data, not that quotes were written. In a value, a Plain character stands
// for a loop's glob, so text from the environment or from a default word must not be Plain;
// put_value decides later what it becomes.
ShellWord literal(std::string_view text) {
  ShellWord word;
  word.add(text, ShellWord::Quoted);
  return word;
}

using Parameter = ParameterExpansion;

// Accepts just the forms whose result follows from the variable's value and a literal word.
// "${x:-ab}" gives x, ":-" and "ab", while "$1", "${#x}", "${x%y}" and "${a[0]}" give nothing and
// so stay unknown.
std::optional<Parameter> parse_parameter(std::string_view t) {
  if (t.size() < 2 || t[0] != '$') return std::nullopt;
  if (t[1] != '{') {
    if (!is_shell_name(t.substr(1)) || (t[1] >= '0' && t[1] <= '9')) return std::nullopt;
    return Parameter{std::string(t.substr(1)), "", ""};
  }
  if (!t.ends_with('}')) return std::nullopt;
  // The text starts with "${" and ends with "}", so it has at least three characters and the
  // subtraction cannot wrap around.
  std::string_view inner = t.substr(2, t.size() - 3);
  size_t n = 0;
  while (n < inner.size() && is_shell_name_char(inner[n])) ++n;
  const std::string_view name = inner.substr(0, n);
  if (!is_shell_name(name) || (name[0] >= '0' && name[0] <= '9')) return std::nullopt;
  std::string_view rest = inner.substr(n);
  if (rest.empty()) return Parameter{std::string(name), "", ""};
  // A colon belongs to the operator together with the character after it. "${x:}" is too short for
  // that, and "${x:1:2}" yields ":1", which the next test turns down.
  const size_t op_size = rest[0] == ':' ? 2 : 1;
  if (rest.size() < op_size) return std::nullopt;
  const std::string_view op = rest.substr(0, op_size);
  if (std::string_view("-=+?").find(op.back()) == std::string_view::npos) return std::nullopt;
  const std::string_view word = rest.substr(op_size);
  // These characters would make the shell expand or unquote the word first, so its text would not
  // be its value.
  if (word.find_first_of("$`\"'\\{}~") != std::string_view::npos) return std::nullopt;
  return Parameter{std::string(name), std::string(op), std::string(word)};
}

// The values a parameter expansion gives for the values `of` of its variable.
std::vector<ShellValues::Value> parameter_values(const Parameter& p, const std::vector<ShellValues::Value>& of) {
  if (p.op.empty() || p.op.back() == '?') return of;
  std::vector<ShellValues::Value> out;
  // The colon forms treat an empty value like an unset one: with x empty, "${x:-a}" gives a but
  // "${x-a}" stays empty, and "${x:+b}" gives nothing but "${x+b}" gives b.
  const bool colon = p.op.size() == 2;
  for (const ShellValues::Value& v : of) {
    const bool missing = !v || (colon && v->empty());
    if (p.op.back() == '+') out.emplace_back(missing ? ShellWord{} : literal(p.word));
    else out.push_back(missing ? ShellValues::Value(literal(p.word)) : v);
  }
  return out;
}

// The values an expansion as written can give, or nothing when unknown. With
// `others` set it may also give a value not known: the values are those the
// line gives the variable.
std::optional<std::vector<ShellValues::Value>> expansion_values(std::string_view as_written, ShellValues& values,
                                                                bool& others) {
  others = false;
  if (as_written == "~") {
    std::optional<std::vector<ShellValues::Value>> home = values.values("HOME");
    // Without HOME the shell asks the user database.
    if (home && std::any_of(home->begin(), home->end(), [](const ShellValues::Value& v) { return !v; }))
      return std::nullopt;
    return home;
  }
  std::optional<Parameter> p = parse_parameter(as_written);
  if (!p) return std::nullopt;
  // The full set of values comes first. If the environment is unknown and the line has x=a, that
  // set is unknown, so the line's own a is used and others tells expand_word to keep "$x" as
  // written as a further way.
  if (std::optional<std::vector<ShellValues::Value>> of = values.values(p->name)) return parameter_values(*p, *of);
  const std::vector<ShellValues::Value> line = values.line_values(p->name);
  if (line.empty()) return std::nullopt;
  others = true;
  return parameter_values(*p, line);
}

// One field being made: its characters and, for each, whether an IFS blank there
// splits it.
struct Building {
  ShellWord word;
  // Grows in step with word.text, because split_fields looks both up by the same position.
  std::vector<bool> splits;
};

// Gives each character of a known value the origin it has at this place. The value "a *" put in
// unquoted becomes Plain and may split, so it ends as the fields a and *, the latter a live glob;
// inside quotes it stays one Quoted piece.
void put_value(Building& out, const ShellWord& value, bool quoted) {
  for (size_t i = 0; i < value.text.size(); ++i) {
    const bool pattern = value.origin[i] == ShellWord::Plain;
    ShellWord::Origin from = ShellWord::Quoted;
    // A name a loop's glob gives is any name matching it: unquoted, it may hold
    // blanks that split it.
    if (pattern) from = quoted ? ShellWord::Plain : ShellWord::Split;
    else if (!quoted) from = ShellWord::Plain;
    out.word.add(value.text[i], from);
    out.splits.push_back(!quoted && !pattern);
  }
}

// These are the blanks of the default IFS. After split_unknown, expand_word leaves unquoted
// expansions as written, so no value is split by this rule when the line may have changed IFS.
bool is_ifs_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The fields of `built`, split at its splitting blanks; an unknown expansion,
// which never splits, stays whole in one field.
std::vector<ShellWord> split_fields(const Building& built, const ShellWord& original) {
  std::vector<ShellWord> fields;
  ShellWord current;
  // Tells an open field from none at all, so leading, trailing and repeated blanks make no empty
  // fields: " a  b " gives a and b.
  bool started = false;
  auto finish = [&] {
    if (started) fields.push_back(std::move(current));
    current = ShellWord{};
    started = false;
  };
  size_t next = 0;
  for (size_t i = 0; i < built.word.text.size(); ++i) {
    if (built.splits[i] && is_ifs_blank(built.word.text[i])) {
      finish();
      continue;
    }
    // Positions are counted anew within the field. If "$x$y" became "a $y", the expansion at 2
    // moves to 0 in the second field. One index is enough because expansions are kept in text
    // order.
    if (next < built.word.expansions.size() && built.word.expansions[next].start == i)
      current.expansions.push_back(ShellWord::Expansion{current.text.size(), built.word.expansions[next++].size});
    current.add(built.word.text[i], static_cast<ShellWord::Origin>(built.word.origin[i]));
    started = true;
  }
  finish();
  // A word with quotes in it makes a field even when empty.
  if (fields.empty() && original.quoted) fields.emplace_back();
  for (size_t i = 0; i < fields.size(); ++i) {
    fields[i].quoted = original.quoted;
    // Uses shown() and not text, so a word that was expanded before keeps the wording of the line.
    fields[i].written = original.shown();
    fields[i].split_rest = i > 0 || original.split_rest;
  }
  return fields;
}

}  // namespace

ShellValues::ShellValues(std::shared_ptr<const EnvMap> environment) : environment_(std::move(environment)) {
  if (!environment_) return;
  // A start-up file the shell reads may set any variable.
  if (auto it = environment_->find("BASH_ENV"); it != environment_->end() && !it->second.empty()) all_unknown_ = true;
  if (auto it = environment_->find("BASHOPTS");
      it != environment_->end() && it->second.find("nullglob") != std::string::npos)
    globs_vanish_ = true;
}

// The answer is not recorded as asked, since the environment is fixed at construction and cannot
// make a reading stale. Nothing stands both for an unknown environment and for an absent variable.
std::optional<std::string> ShellValues::environment_value(std::string_view name) const {
  if (!environment_) return std::nullopt;
  auto it = environment_->find(std::string(name));
  if (it == environment_->end()) return std::nullopt;
  return it->second;
}

std::optional<std::vector<ShellValues::Value>> ShellValues::values(std::string_view name) {
  // Recorded before any early return, so a later change to the name marks the reading stale
  // whatever the answer was.
  asked(name);
  if (all_unknown_ || shell_owned(name)) return std::nullopt;
  std::vector<Value> out;
  auto assigned = assigned_.find(std::string(name));
  if (assigned != assigned_.end()) {
    if (assigned->second.unknown) return std::nullopt;
    out = assigned->second.values;
  }
  // Comes before the environment is looked at, so a name set first has known values even with no
  // environment. If nothing was assigned to it, the list is empty, which expand_word treats as
  // unknown.
  if (set_first_.contains(name)) return out;
  if (!environment_) return std::nullopt;
  if (auto it = environment_->find(std::string(name)); it != environment_->end()) {
    out.emplace_back(literal(it->second));
  } else {
    if (std::find(kShellDefaults.begin(), kShellDefaults.end(), name) != kShellDefaults.end()) return std::nullopt;
    // An element without a value means the variable may be unset, which differs from returning
    // nothing for the whole list.
    out.emplace_back(std::nullopt);
  }
  return out;
}

// Looks at neither all_unknown_, shell_owned nor the environment, so the list may be incomplete.
// It is empty both when the line assigns nothing and when an assignment hides its value.
std::vector<ShellValues::Value> ShellValues::line_values(std::string_view name) {
  asked(name);
  auto assigned = assigned_.find(std::string(name));
  if (assigned == assigned_.end() || assigned->second.unknown) return {};
  return assigned->second.values;
}

void ShellValues::assign(std::string_view name, Value value) {
  Facts& facts = assigned_[std::string(name)];
  if (facts.unknown) return;
  // Origins count as well as text, because a * that stands for a loop's glob and a literal *
  // expand differently.
  const bool known = std::any_of(facts.values.begin(), facts.values.end(), [&](const Value& v) {
    return v.has_value() == value.has_value() && (!v || (v->text == value->text && v->origin == value->origin));
  });
  if (known) return;
  // The seventeenth distinct value makes the name unknown for good, since assign returns early
  // from then on.
  if (facts.values.size() == kMaxValues) {
    facts.unknown = true;
    facts.values.clear();
  } else {
    facts.values.push_back(std::move(value));
  }
  changed(name);
}

void ShellValues::set_first(std::string_view name) {
  if (set_first_.contains(name)) return;
  set_first_.emplace(name);
  // The environment's value drops out of the answer of values, so a reading that already used it
  // has to be made again.
  changed(name);
}

void ShellValues::forget(std::string_view name) {
  Facts& facts = assigned_[std::string(name)];
  if (facts.unknown) return;
  facts.unknown = true;
  facts.values.clear();
  changed(name);
}

void ShellValues::forget_all() {
  if (all_unknown_) return;
  all_unknown_ = true;
  if (!asked_.empty() || asked_flags_) stale_ = true;
}

void ShellValues::split_unknown() {
  if (split_unknown_) return;
  split_unknown_ = true;
  // The three flags share asked_flags_, so a change to one marks the reading stale even if another
  // was asked for. Each flag turns on once at most.
  if (asked_flags_) stale_ = true;
}

void ShellValues::globs_may_vanish() {
  if (globs_vanish_) return;
  globs_vanish_ = true;
  if (asked_flags_) stale_ = true;
}

void ShellValues::input_may_change() {
  if (input_changes_) return;
  input_changes_ = true;
  if (asked_flags_) stale_ = true;
}

bool ShellValues::input_stays() {
  asked_flags_ = true;
  return !input_changes_;
}

void ShellValues::map_command(std::string_view name, std::vector<ShellWord> words) {
  std::vector<std::vector<ShellWord>>& list = mapped_[std::string(name)];
  for (const std::vector<ShellWord>& known : list) {
    if (known.size() != words.size()) continue;
    bool same = true;
    for (size_t i = 0; i < words.size() && same; ++i) same = known[i].text == words[i].text;
    if (same) return;
  }
  if (list.size() == kMaxValues) {
    // Past them, the name runs what is not known.
    ShellWord unknown;
    unknown.add_expansion("$" + std::string(name), ShellWord::Split);
    list.back() = {unknown};
  } else {
    list.push_back(std::move(words));
  }
  // A name asked for as a command: "\x01" keeps it apart from the variables.
  if (asked_.contains("\x01" + std::string(name))) stale_ = true;
}

std::vector<std::vector<ShellWord>> ShellValues::mapped(std::string_view name) {
  asked("\x01" + std::string(name));
  auto it = mapped_.find(std::string(name));
  if (it == mapped_.end()) return {};
  return it->second;
}

bool ShellValues::splitting_known() {
  asked_flags_ = true;
  return !split_unknown_;
}

bool ShellValues::globs_stay() {
  asked_flags_ = true;
  return !globs_vanish_;
}

// Call it before each reading. In "echo $x; x=a" the first reading asks for x before the
// assignment is seen, which makes it stale; the second starts with a already known.
void ShellValues::start_reading() {
  asked_.clear();
  asked_flags_ = false;
  stale_ = false;
}

void ShellValues::asked(std::string_view name) {
  if (!asked_.contains(name)) asked_.emplace(name);
}

void ShellValues::changed(std::string_view name) {
  if (asked_.contains(name)) stale_ = true;
}

std::optional<ParameterExpansion> parameter_expansion(std::string_view as_written) {
  return parse_parameter(as_written);
}

// Resolves what it can, then counts through the choices like the digits of a number, the first
// expansion turning fastest. With a as 1 or 2 and b as 3, "$a$b" gives 13, then 23. The outer list
// holds the ways and each inner list holds the fields of one way.
std::vector<std::vector<ShellWord>> expand_word(const ShellWord& word, ShellValues& values, bool split) {
  using Value = ShellValues::Value;
  struct Known {
    size_t start, size;
    bool quoted;
    std::vector<Value> choices;
    bool others;  // one more way: the expansion stays as written
    size_t ways() const { return choices.size() + (others ? 1 : 0); }
  };
  std::vector<Known> known;
  size_t ways = 1;
  for (const ShellWord::Expansion& e : word.expansions) {
    const bool quoted = word.origin[e.start] == ShellWord::Expanded;
    // A quoted expansion does not split, so it can be filled in even when the line may have
    // changed IFS.
    if (!quoted && !values.splitting_known()) continue;
    bool others = false;
    std::optional<std::vector<Value>> choices =
        expansion_values(std::string_view(word.text).substr(e.start, e.size), values, others);
    if (!choices || choices->empty()) continue;
    Known k{e.start, e.size, quoted, std::move(*choices), others};
    ways *= k.ways();
    // All expansions of the word go back to being as written, not just the last. Five variables
    // with two values each give 32 ways and pass; a sixth gives 64 and clears the list.
    if (ways > kMaxWays) {
      known.clear();
      break;
    }
    known.push_back(std::move(k));
  }
  if (known.empty()) return {{word}};

  std::vector<std::vector<ShellWord>> out;
  std::vector<size_t> pick(known.size(), 0);
  for (;;) {
    Building built;
    size_t at = 0;
    auto copy_until = [&](size_t end) {
      for (; at < end; ++at) {
        built.word.add(word.text[at], static_cast<ShellWord::Origin>(word.origin[at]));
        built.splits.push_back(false);
      }
    };
    size_t next_known = 0;
    for (const ShellWord::Expansion& e : word.expansions) {
      copy_until(e.start);
      // A pick equal to the number of choices is the extra way counted by others, in which the
      // expansion stays as written.
      const bool put = next_known < known.size() && known[next_known].start == e.start &&
                       pick[next_known] < known[next_known].choices.size();
      if (next_known < known.size() && known[next_known].start == e.start) ++next_known;
      if (put) {
        const Known& k = known[next_known - 1];
        // An unset value puts in nothing, yet the expansion's text is still skipped, so an
        // unquoted word made of it alone leaves no field.
        if (const Value& v = k.choices[pick[next_known - 1]]) put_value(built, *v, k.quoted);
        at = e.start + e.size;
      } else {
        // Recorded at its place in the new text, since values put in before it may have moved it.
        built.word.expansions.push_back(ShellWord::Expansion{built.word.text.size(), e.size});
        copy_until(e.start + e.size);
      }
    }
    copy_until(word.text.size());
    if (split) {
      out.push_back(split_fields(built, word));
    } else {
      built.word.quoted = word.quoted;
      built.word.written = word.shown();
      out.push_back({std::move(built.word)});
    }
    // Steps to the next combination: a digit that reaches its limit returns to 0 and carries over.
    // When all of them have wrapped, every combination has been made.
    size_t k = 0;
    while (k < known.size() && ++pick[k] == known[k].ways()) pick[k++] = 0;
    if (k == known.size()) break;
  }
  return out;
}

std::vector<std::vector<ShellWord>> expand_words(std::span<const ShellWord> words, ShellValues& values) {
  // One empty way is the start of the product, so no words at all give one empty command. Words
  // are expanded independently: with x as a or b, "$x $x" gives four ways, mixed ones included.
  std::vector<std::vector<ShellWord>> out{{}};
  for (const ShellWord& word : words) {
    std::vector<std::vector<ShellWord>> ways = expand_word(word, values);
    // A word that would pass the limit counts as one way, as written, and earlier words keep their
    // values: 16 ways times 4 would be 64, so it stays at 16.
    if (out.size() * ways.size() > kMaxWays) ways = {{word}};
    std::vector<std::vector<ShellWord>> next;
    for (const std::vector<ShellWord>& before : out) {
      for (const std::vector<ShellWord>& fields : ways) {
        std::vector<ShellWord> joined = before;
        joined.insert(joined.end(), fields.begin(), fields.end());
        next.push_back(std::move(joined));
      }
    }
    out = std::move(next);
  }
  return out;
}

}  // namespace uruz
