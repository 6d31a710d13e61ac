/*
 * Works out which commands a wrapper such as xargs, find, sudo or gdb runs, and returns them as
 * lists of words. Programs with regular options go through each_reading, which takes the readings
 * from read_options and gathers the commands a callback makes of each; find, sg, npx, npm, gdb and
 * valgrind are walked word by word here. Where the words can be understood in more than one way,
 * several commands are returned instead of one being picked. Text meant for a shell is returned as
 * a shell with -c and the script, so it has the form of any other command.
 */
#include "permissions/shell_wrapper_programs.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "permissions/shell_options.hpp"

namespace uruz {
namespace {

using Kind = WrappedCommand::Kind;
using A = LongOption::Arg;
using Words = std::vector<ShellWord>;

// Functions that gather commands start from this value and must set kind to Runs once they have
// added one.
WrappedCommand nothing() { return WrappedCommand{Kind::RunsNothing, {}, {}, {}}; }
WrappedCommand unknown(std::string why) { return WrappedCommand{Kind::Unknown, {}, std::move(why), {}}; }

// The words from `from` on.
Words from(std::span<const ShellWord> words, size_t start) {
  // A start past the end gives no words, so callers need not test for it and no iterator leaves
  // the range.
  if (start >= words.size()) return {};
  return Words(words.begin() + static_cast<ptrdiff_t>(start), words.end());
}

// sh -c STRING ARGS...
Words shell_running(const ShellWord& script, std::span<const ShellWord> args = {},
                    ShellWord shell = literal_word("sh")) {
  // The words after the script become $0, $1 and so on in the shell, so they follow it in order:
  // script s with a and b gives sh -c s a b.
  Words out{std::move(shell), literal_word("-c"), script};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// Quotes make no difference, as the program sees the word after they are removed. A word with an
// expansion does not match, even if its text as written is the same.
bool word_is(const ShellWord& word, std::string_view text) { return word.is_literal() && word.text == text; }

// The reading's operands as words, in order.
Words operand_words(std::span<const ShellWord> words, const OptionReading& reading, size_t skip = 0) {
  // operands holds positions in words, not the words themselves. skip drops leading operands, such
  // as the user in su_command.
  Words out;
  for (size_t k = skip; k < reading.operands.size(); ++k) out.push_back(words[reading.operands[k]]);
  return out;
}

// Every reading's commands, made by `make` (nothing for a reading that runs nothing).
template <class Make>
WrappedCommand each_reading(std::string_view program, std::span<const ShellWord> words, const OptionSyntax& syntax,
                            std::span<const std::string_view> prints, Make make) {
  OptionReadings readings = read_options(program, words, syntax);
  // If the options cannot be read, the whole answer is unknown and no partial list of commands is
  // given.
  if (!readings.unknown.empty()) return unknown(std::move(readings.unknown));
  WrappedCommand out = nothing();
  for (const OptionReading& reading : readings.readings) {
    // A reading with a help or version option adds no command, but the other readings still count.
    if (std::any_of(prints.begin(), prints.end(), [&](std::string_view p) { return reading.has(p); })) continue;
    for (Words& command : make(reading))
      if (!command.empty()) out.commands.push_back(std::move(command));
  }
  if (!out.commands.empty()) out.kind = Kind::Runs;
  return out;
}

constexpr std::string_view kPrintsHelp[] = {"--help", "--version", "-h", "-V"};
constexpr std::string_view kPrintsLongHelp[] = {"--help", "--version"};

constexpr LongOption kXargsLong[] = {
    {"null"},
    {"arg-file", A::Required},
    {"delimiter", A::Required},
    {"eof", A::Optional},
    {"replace", A::Optional},
    {"max-lines", A::Optional},
    {"max-args", A::Required},
    {"open-tty"},
    {"max-procs", A::Required},
    {"interactive"},
    {"process-slot-var", A::Required},
    {"no-run-if-empty"},
    {"max-chars", A::Required},
    {"show-limits"},
    {"verbose"},
    {"exit"},
    {"help"},
    {"version"},
};

constexpr LongOption kFlockLong[] = {
    {"shared"},
    {"exclusive"},
    {"unlock"},
    {"nonblock"},
    {"nonblocking"},
    {"timeout", A::Required},
    {"wait", A::Required},
    {"conflict-exit-code", A::Required},
    {"close"},
    {"no-fork"},
    {"verbose"},
    {"help"},
    {"version"},
};

// runuser's; su's are all but the last, --user.
constexpr LongOption kRunuserLong[] = {
    {"preserve-environment"},
    {"whitelist-environment", A::Required},
    {"group", A::Required},
    {"supp-group", A::Required},
    {"login"},
    {"command", A::Required},
    {"session-command", A::Required},
    {"fast"},
    {"shell", A::Required},
    {"pty"},
    {"help"},
    {"version"},
    {"user", A::Required},
};

constexpr LongOption kSudoLong[] = {
    {"askpass"},
    {"background"},
    {"bell"},
    {"close-from", A::Required},
    {"chdir", A::Required},
    {"preserve-env", A::Optional},
    {"edit"},
    {"group", A::Required},
    {"set-home"},
    {"help"},
    {"host", A::Required},
    {"login"},
    {"remove-timestamp"},
    {"reset-timestamp"},
    {"list"},
    {"non-interactive"},
    {"preserve-groups"},
    {"prompt", A::Required},
    {"chroot", A::Required},
    {"role", A::Required},
    {"stdin"},
    {"shell"},
    {"type", A::Required},
    {"command-timeout", A::Required},
    {"other-user", A::Required},
    {"user", A::Required},
    {"version"},
    {"validate"},
};
// -k and --reset-timestamp are not listed, because sudo can take a command along with them, which
// it cannot with -K.
constexpr std::string_view kSudoNothing[] = {
    "--help", "--version", "-V", "-e", "--edit", "-l", "--list", "-v", "--validate", "-K", "--remove-timestamp"};

constexpr LongOption kScriptLong[] = {
    {"log-in", A::Required},
    {"log-out", A::Required},
    {"log-io", A::Required},
    {"log-timing", A::Required},
    {"timing", A::Optional},
    {"logging-format", A::Required},
    {"append"},
    {"command", A::Required},
    {"return"},
    {"flush"},
    {"force"},
    {"echo", A::Required},
    {"output-limit", A::Required},
    {"quiet"},
    {"help"},
    {"version"},
};

constexpr LongOption kWatchLong[] = {
    {"beep"},
    {"color"},
    {"differences", A::Optional},
    {"errexit"},
    {"chgexit"},
    {"equexit", A::Required},
    {"interval", A::Required},
    {"precise"},
    {"no-title"},
    {"no-wrap"},
    {"exec"},
    {"help"},
    {"version"},
};
// watch prints its version for -v, so the shared list with -V does not fit here.
constexpr std::string_view kWatchPrints[] = {"--help", "--version", "-h", "-v"};

// Whether `word` holds `text` where its characters are literal.
std::vector<size_t> literal_occurrences(const ShellWord& word, std::string_view text) {
  std::vector<size_t> at;
  // An empty text is found nowhere; without that test, find would return the same position
  // forever. The search goes on behind a match, so matches do not overlap.
  for (size_t pos = word.text.find(text); !text.empty() && pos != std::string::npos;
       pos = word.text.find(text, pos + text.size())) {
    bool literal = true;
    for (size_t i = pos; i < pos + text.size(); ++i)
      literal = literal && (word.origin[i] == ShellWord::Plain || word.origin[i] == ShellWord::Quoted);
    if (literal) at.push_back(pos);
  }
  return at;
}

// Where `text` stands in the words, it stands for what is only known as the line
// runs (a file found, an input line).
void mark_replaced(Words& words, std::string_view text) {
  // The origin becomes Split with no expansion recorded, which is what has_unknown_text looks for.
  // An empty text marks nothing, as when xargs has no replacement string.
  for (ShellWord& word : words)
    for (size_t pos : literal_occurrences(word, text))
      for (size_t i = pos; i < pos + text.size(); ++i) word.origin[i] = ShellWord::Split;
}

// Gives exactly one word, even for no input, so callers may use front(). The spaces are Quoted and
// so literal, and append keeps the expansions at their right places.
Words joined_words(std::span<const ShellWord> words) {
  ShellWord all;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) all.add(' ', ShellWord::Quoted);
    all.append(words[i]);
  }
  return {all};
}

}  // namespace

WrappedCommand xargs_command(std::span<const ShellWord> words) {
  const OptionSyntax syntax{"0prtxo", "aEILnPsd", "eil", kXargsLong};
  // What xargs runs reads the null device, unless xargs reads its arguments from
  // a file (its own input is then left to the command) or opens the terminal.
  bool inherits = false;
  WrappedCommand out = each_reading("xargs", words, syntax, kPrintsLongHelp, [&](const OptionReading& reading) {
    // One reading that leaves an input to the command is enough, since null_input is a single
    // answer for all the readings.
    inherits =
        inherits || reading.has("-a") || reading.has("--arg-file") || reading.has("-o") || reading.has("--open-tty");
    std::string replace;
    // Goes through the options in order, so the last one given sets the string. "-I %" makes % the
    // mark, and a bare -i or --replace makes it "{}".
    for (const SeenOption& option : reading.options) {
      if (option.name == "-I" && option.value) replace = option.value->text;
      else if (option.name == "-i" || option.name == "--replace") replace = option.value ? option.value->text : "{}";
    }
    // Without a command of its own, xargs runs echo. Otherwise everything from the first operand
    // on is taken, so the command keeps its own options.
    Words command = reading.operands.empty() ? Words{literal_word("echo")} : from(words, reading.operands[0]);
    mark_replaced(command, replace);
    return std::vector<Words>{std::move(command)};
  });
  out.null_input = !inherits;
  return out;
}

WrappedCommand find_command(std::span<const ShellWord> words) {
  // Every place an action can start is followed, also one that may be another
  // primary's value ("-name -exec"): what it would run is judged either way.
  WrappedCommand out = nothing();
  for (size_t i = 1; i < words.size(); ++i) {
    if (!(word_is(words[i], "-exec") || word_is(words[i], "-execdir") || word_is(words[i], "-ok") ||
          word_is(words[i], "-okdir")))
      continue;
    // The action ends at ";", or at "+" when "{}" stands right before it. In "-exec echo + ;" the
    // "+" is therefore an ordinary argument of echo.
    size_t end = i + 1;
    while (end < words.size() && !word_is(words[end], ";") &&
           !(word_is(words[end], "+") && word_is(words[end - 1], "{}")))
      ++end;
    // Without an end or without a command, find reports an error instead of running the action, so
    // there is nothing to add.
    if (end == words.size() || end == i + 1) continue;
    Words command(words.begin() + static_cast<ptrdiff_t>(i + 1), words.begin() + static_cast<ptrdiff_t>(end));
    // This "{}" stands for a whole list of files added at the end, so "-exec rm -f {} +" gives rm
    // -f. A "{}" before ";" stays in the command and is marked as unknown text.
    if (word_is(words[end], "+")) command.pop_back();
    mark_replaced(command, "{}");
    if (!command.empty()) out.commands.push_back(std::move(command));
  }
  if (!out.commands.empty()) out.kind = Kind::Runs;
  return out;
}

WrappedCommand flock_command(std::span<const ShellWord> words) {
  const OptionSyntax syntax{"sexnouFhV", "wE", "", kFlockLong};
  return each_reading("flock", words, syntax, kPrintsHelp, [&](const OptionReading& reading) {
    std::vector<Words> out;
    if (reading.operands.size() < 2) return out;  // flock NUMBER locks a descriptor
    const ShellWord& second = words[reading.operands[1]];
    // Here -c is looked for as the second operand, behind the lock file. "flock f -c 'a b'" gives
    // sh -c 'a b', and a -c with nothing after it gives no command.
    if (word_is(second, "-c") || word_is(second, "--command")) {
      if (reading.operands.size() > 2) out.push_back(shell_running(words[reading.operands[2]]));
    } else {
      // Copies from the word's position and not from the list of operands, so "flock f ls -l"
      // keeps the -l of ls.
      out.push_back(from(words, reading.operands[1]));
    }
    return out;
  });
}

WrappedCommand su_command(std::string_view program, std::span<const ShellWord> words) {
  // The two programs share most of their options. --user has to stay the last entry of
  // kRunuserLong, because one entry is cut from the end of the table for su.
  const bool runuser = program == "runuser";
  const OptionSyntax syntax{
      "mplfPhV", runuser ? "wgGcsu" : "wgGcs",
      "",        std::span<const LongOption>(kRunuserLong).first(std::size(kRunuserLong) - (runuser ? 0 : 1)),
      true,      false,
      true};
  return each_reading(program, words, syntax, kPrintsHelp, [&](const OptionReading& reading) {
    std::vector<Words> out;
    // With a user option, runuser starts the operands directly as a command and no shell comes in
    // between.
    if (runuser && (reading.has("-u") || reading.has("--user"))) {
      out.push_back(operand_words(words, reading));
      return out;
    }
    ShellWord shell = literal_word("sh");
    if (const ShellWord* given = reading.value("-s")) shell = *given;
    if (const ShellWord* given = reading.value("--shell")) shell = *given;
    // The words after the user go to the shell.
    const Words args = operand_words(words, reading, 1);
    const ShellWord* command = nullptr;
    for (std::string_view name : {"-c", "--command", "--session-command"})
      if (const ShellWord* given = reading.value(name)) command = given;
    // "su bob -c id x" gives sh -c id x, while "su bob file" gives sh file. With no words after
    // the user, what runs is the shell alone.
    if (command) {
      out.push_back(shell_running(*command, args, shell));
    } else {
      Words run{shell};
      run.insert(run.end(), args.begin(), args.end());
      out.push_back(std::move(run));
    }
    return out;
  });
}

WrappedCommand sg_command(std::span<const ShellWord> words) {
  // Read by position: an optional "-", the group, an optional -c, then the command. "sg g id" and
  // "sg g -c id" both give sh -c id, as sg hands the command to a shell either way. If the words
  // end before a command, sg starts a shell.
  size_t i = 1;
  if (i < words.size() && word_is(words[i], "-")) ++i;
  if (i >= words.size()) return WrappedCommand{Kind::Runs, {{literal_word("sh")}}, {}, {}};
  ++i;  // the group
  if (i < words.size() && word_is(words[i], "-c")) ++i;
  if (i >= words.size()) return WrappedCommand{Kind::Runs, {{literal_word("sh")}}, {}, {}};
  return WrappedCommand{Kind::Runs, {shell_running(words[i], words.subspan(i + 1))}, {}, {}};
}

WrappedCommand sudo_command(std::span<const ShellWord> words) {
  const OptionSyntax syntax{"AbBEeHiKklnPSsVv", "CDghprRtTUu", "", kSudoLong};
  WrappedCommand out = each_reading("sudo", words, syntax, kSudoNothing, [&](const OptionReading& reading) {
    std::vector<Words> commands;
    // Leading NAME=VALUE operands are not the command: "sudo A=1 ls" gives ls, with A=1 among the
    // assignments. If no operand is left, a shell starts only when a shell or login option asks
    // for one.
    size_t k = 0;
    while (k < reading.operands.size() && words[reading.operands[k]].assignment_prefix() > 0) ++k;
    if (k < reading.operands.size()) commands.push_back(from(words, reading.operands[k]));
    else if (reading.has("-s") || reading.has("--shell") || reading.has("-i") || reading.has("--login"))
      commands.push_back({literal_word("sh")});
    return commands;
  });
  // The NAME=VALUE words before the command go into its environment.
  for (size_t i = 1; i < words.size(); ++i)
    if (words[i].assignment_prefix() > 0) out.assignments.push_back(words[i]);
  return out;
}

WrappedCommand script_command(std::span<const ShellWord> words) {
  const OptionSyntax syntax{"aefqhV", "IOBTcEom", "t", kScriptLong, true};
  return each_reading("script", words, syntax, kPrintsHelp, [&](const OptionReading& reading) {
    // The operands play no part, since script takes the file it records to there. Without a
    // command option it starts a shell.
    const ShellWord* command = reading.value("-c");
    if (const ShellWord* given = reading.value("--command")) command = given;
    return std::vector<Words>{command ? shell_running(*command) : Words{literal_word("sh")}};
  });
}

WrappedCommand watch_command(std::span<const ShellWord> words) {
  const OptionSyntax syntax{"bceghptwxv", "qn", "d", kWatchLong};
  return each_reading("watch", words, syntax, kWatchPrints, [&](const OptionReading& reading) {
    std::vector<Words> out;
    if (reading.operands.empty()) return out;
    // With -x the words are run as they are. Otherwise watch joins them and hands them to a shell,
    // so in "watch ls '|' wc" the quoted bar becomes a real pipe in sh -c "ls | wc".
    const Words command = from(words, reading.operands[0]);
    if (reading.has("-x") || reading.has("--exec")) out.push_back(command);
    else out.push_back(shell_running(joined_words(command).front()));
    return out;
  });
}

namespace {

// npx's own options without a value, and those with one; any other option takes
// the next word as its value unless that begins with "-" and is not known to
// take none, so either reading is followed.
constexpr std::string_view kNpxSwitches[] = {"yes",
                                             "y",
                                             "no",
                                             "no-install",
                                             "quiet",
                                             "q",
                                             "version",
                                             "v",
                                             "help",
                                             "h",
                                             "silent",
                                             "ignore-scripts",
                                             "prefer-offline",
                                             "prefer-online",
                                             "offline",
                                             "legacy-peer-deps",
                                             "force",
                                             "global",
                                             "g",
                                             "workspaces",
                                             "ws",
                                             "include-workspace-root",
                                             "iwr"};
constexpr std::string_view kNpxValues[] = {"package",      "p",   "cache",    "userconfig", "call",      "c", "shell",
                                           "script-shell", "npm", "node-arg", "n",          "workspace", "w", "prefix"};

// The key comes without its dashes and without "=value", so "-y" and "--y" are looked up alike.
bool npx_listed(std::span<const std::string_view> list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

// What the options read so far have said. It is passed by value, so a branch that reads on in
// another way does not change the state of the one it came from.
struct NpxState {
  std::optional<ShellWord> call;
  std::optional<ShellWord> shell;
  // Once a package is named by an option, the command word is already a program's name and must
  // not go through package_binary.
  bool package = false;
};

// The program a package named with its version runs: "@scope/name@1.2" runs "name".
ShellWord package_binary(const ShellWord& package) {
  if (!package.is_literal()) return package;
  std::string name = package.text;
  const size_t at = name.find('@', 1);
  if (at != std::string::npos) name.resize(at);
  return literal_word(name);
}

void npx_from(std::span<const ShellWord> words, size_t i, NpxState state, std::vector<Words>& out, int& budget) {
  // All branches share one budget, and every call uses one unit, the first included. With 16 units
  // the seventeenth call makes it negative, which npx_command checks for at the end.
  if (--budget < 0) return;
  for (; i < words.size(); ++i) {
    const ShellWord& word = words[i];
    if (word_is(word, "--")) {
      ++i;
      break;
    }
    if (!word.is_literal()) {
      // A word whose value is unknown may be an option: read on past it too.
      npx_from(words, i + 1, state, out, budget);
      // This branch takes the unknown word as the command itself, while the call above took it as
      // an option and read on behind it.
      break;
    }
    if (!word.text.starts_with('-')) break;
    std::string key = word.text.substr(word.text.find_first_not_of('-'));
    std::optional<ShellWord> value;
    // "--call=ls" is split into the key call and the value ls, so the following word is not used
    // up as its value.
    if (const size_t eq = key.find('='); eq != std::string::npos) {
      value = literal_word(key.substr(eq + 1));
      key.resize(eq);
    }
    const bool takes = npx_listed(kNpxValues, key);
    // In "npx --foo bar baz", with --foo in neither list, the recursive call reads it as a switch
    // and gives bar baz, while this loop takes bar as its value and gives baz. The call comes
    // before i moves on, so it starts at bar.
    if (!value && !npx_listed(kNpxSwitches, key) && i + 1 < words.size()) {
      const bool next_dash = words[i + 1].is_literal() && words[i + 1].text.starts_with('-');
      if (takes || !next_dash) {
        if (!takes) npx_from(words, i + 1, state, out, budget);  // an unknown switch
        value = words[++i];
      }
    }
    if (key == "c" || key == "call") state.call = value;
    else if (key == "shell" || key == "script-shell") state.shell = value;
    else if (key == "p" || key == "package") state.package = true;
  }
  // A script given with -c or --call is what runs, and words after the options add no command of
  // their own.
  if (state.call) {
    out.push_back(shell_running(*state.call, {}, state.shell.value_or(literal_word("sh"))));
    return;
  }
  // The words ended within the options, so this reading names no command.
  if (i >= words.size()) return;
  Words command = from(words, i);
  if (!state.package) command.front() = package_binary(command.front());
  out.push_back(std::move(command));
}

// Ways of reading npx's options that are followed.
constexpr int kNpxReadings = 16;

}  // namespace

// start is the position of the first word after npx, or after exec or x when npm_command calls it.
WrappedCommand npx_command(std::span<const ShellWord> words, size_t start) {
  std::vector<Words> commands;
  int budget = kNpxReadings;
  npx_from(words, start, NpxState{}, commands, budget);
  // The commands found so far are dropped, because a list cut short would look complete.
  if (budget < 0) return unknown("the options of npx can be read in too many ways");
  if (commands.empty()) return nothing();
  return WrappedCommand{Kind::Runs, std::move(commands), {}, {}};
}

WrappedCommand npm_command(std::span<const ShellWord> words) {
  // npm's command is its first word that is not an option or an option's value.
  WrappedCommand out = nothing();
  for (size_t i = 1; i < words.size(); ++i) {
    const ShellWord& word = words[i];
    if (word.is_literal() && word.text.starts_with('-')) continue;
    // In "npm --prefix exec exec foo" the first exec may be the value of --prefix. It is followed
    // as npm's command, giving exec foo, and then the loop goes on to the second, giving foo. In
    // "npm run x" the loop stops at run, so x is not taken for a command.
    if (word_is(word, "exec") || word_is(word, "x")) {
      WrappedCommand exec = npx_command(words, i + 1);
      // If one way of reading is unknown, the whole answer is, even when an earlier word already
      // gave commands.
      if (exec.kind == Kind::Unknown) return exec;
      for (Words& command : exec.commands) out.commands.push_back(std::move(command));
    }
    // The word may be a value: the command may come after it.
    if (!(i > 1 && words[i - 1].is_literal() && words[i - 1].text.starts_with("--") &&
          words[i - 1].text.find('=') == std::string::npos))
      break;
  }
  if (!out.commands.empty()) out.kind = Kind::Runs;
  return out;
}

namespace {

constexpr LongOption kGdbLong[] = {
    {"args"},
    {"core", A::Required},
    {"exec", A::Required},
    {"pid", A::Required},
    {"directory", A::Required},
    {"se", A::Required},
    {"symbols", A::Required},
    {"readnow"},
    {"readnever"},
    {"write"},
    {"command", A::Required},
    {"init-command", A::Required},
    {"eval-command", A::Required},
    {"init-eval-command", A::Required},
    {"nh"},
    {"nx"},
    {"n"},
    {"fullname"},
    {"f"},
    {"interpreter", A::Required},
    {"ui", A::Required},
    {"tty", A::Required},
    {"w"},
    {"nw"},
    {"tui"},
    {"q"},
    {"quiet"},
    {"silent"},
    {"batch"},
    {"batch-silent"},
    {"return-child-result"},
    {"configuration"},
    {"help"},
    {"version"},
    {"b", A::Required},
    {"baud", A::Required},
    {"l", A::Required},
    {"cd", A::Required},
    {"data-directory", A::Required},
    {"D", A::Required},
    {"x", A::Required},
    {"ix", A::Required},
    {"ex", A::Required},
    {"iex", A::Required},
    {"c", A::Required},
    {"e", A::Required},
    {"p", A::Required},
    {"d", A::Required},
    {"s", A::Required},
    {"i", A::Required},
    {"t", A::Required},
    {"r"},
    {"annotate", A::Required},
    {"statistics"},
    {"nowindows"},
    {"windows"},
    {"dbx"},
};

// The long option a gdb word names (gdb reads "-name" as "--name"), by exact
// name or unique abbreviation.
const LongOption* gdb_option(std::string_view name) {
  const LongOption* found = nullptr;
  for (const LongOption& o : kGdbLong) {
    if (o.name == name) return &o;
    if (!o.name.starts_with(name)) continue;
    if (found) return nullptr;
    found = &o;
  }
  return found;
}

// A gdb command that runs a shell command: "shell CMD", "!CMD".
std::optional<ShellWord> gdb_shell_command(const ShellWord& command) {
  // "!ls" gives ls, and "shell ls" gives the same with a blank in front, which does not matter to
  // sh. A blank or the end must follow "shell", so "shellfoo" does not match. tail keeps the
  // origins and expansions of the rest.
  const std::string& t = command.text;
  const size_t start = t.find_first_not_of(" \t");
  if (start == std::string::npos) return std::nullopt;
  if (t[start] == '!') return command.tail(start + 1);
  if (t.compare(start, 5, "shell") == 0 && (t.size() == start + 5 || t[start + 5] == ' ' || t[start + 5] == '\t'))
    return command.tail(start + 5);
  return std::nullopt;
}

}  // namespace

WrappedCommand gdb_command(std::span<const ShellWord> words) {
  WrappedCommand out = nothing();
  for (size_t i = 1; i < words.size(); ++i) {
    const ShellWord& word = words[i];
    // A word with an expansion and a lone "-" are taken as files too. "gdb prog core" therefore
    // gives two commands, prog and core.
    if (!(word.is_literal() && word.text.size() > 1 && word.text[0] == '-')) {
      // A file to debug, a core file or a process: each may be what runs.
      out.commands.push_back({word});
      continue;
    }
    // Drops one or two dashes, so "-ex" and "--ex" name the same option.
    std::string_view body = std::string_view(word.text).substr(word.text[1] == '-' ? 2 : 1);
    const size_t eq = body.find('=');
    const LongOption* option = gdb_option(body.substr(0, eq));
    if (!option) continue;
    if (option->name == "args") {
      // What follows --args is the program with its own arguments, so the rest is one command and
      // the loop must not read it as options of gdb.
      if (i + 1 < words.size()) out.commands.push_back(from(words, i + 1));
      break;
    }
    if (option->arg != A::Required) continue;
    std::optional<ShellWord> value;
    // The sizes differ by the number of dashes. For "--ex=!ls" that is 8 - 6 + 2 + 1 = 5, so the
    // value is "!ls". Without "=", the next word is used up as the value and not read as a file.
    if (eq != std::string_view::npos) value = word.tail(word.text.size() - body.size() + eq + 1);
    else if (i + 1 < words.size()) value = words[++i];
    const std::string_view name = option->name;
    if (value && (name == "ex" || name == "iex" || name == "eval-command" || name == "init-eval-command"))
      if (std::optional<ShellWord> shell = gdb_shell_command(*value)) out.commands.push_back(shell_running(*shell));
  }
  if (!out.commands.empty()) out.kind = Kind::Runs;
  return out;
}

WrappedCommand valgrind_command(std::span<const ShellWord> words) {
  // Options of valgrind carry their values after "=", so the first word that is not one starts the
  // program: "valgrind --tool=t ./a b" gives ./a b. A word with an expansion counts as the
  // program.
  for (size_t i = 1; i < words.size(); ++i)
    if (!(words[i].is_literal() && words[i].text.starts_with('-')))
      return WrappedCommand{Kind::Runs, {from(words, i)}, {}, {}};
  return nothing();
}

WrappedCommand multicall_command(std::span<const ShellWord> words) {
  // The first argument names the program to act as, so the words from there on are a full command,
  // such as ls -l. Alone or with a long option in that place, nothing else is run.
  if (words.size() < 2 || (words[1].is_literal() && words[1].text.starts_with("--"))) return nothing();
  return WrappedCommand{Kind::Runs, {from(words, 1)}, {}, {}};
}

}  // namespace uruz
