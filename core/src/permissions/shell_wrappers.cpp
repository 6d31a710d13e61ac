/*
 * Works out which command a wrapper such as nice, timeout or env would run, so that the inner
 * command can be looked at in its own right. wrapped_command picks the reader by name: setarch and
 * its architecture names first, then the rows of kTables, then the programs with readers of their
 * own. For a table row, from_table has read_options split the words into options and operands,
 * drops readings that only print or act on other processes, and copies the words from the first
 * operand that belongs to the command. The result says whether commands run, nothing runs, or an
 * option was not recognised.
 */
#include "permissions/shell_wrappers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "permissions/shell_options.hpp"
#include "permissions/shell_wrapper_programs.hpp"

namespace uruz {
namespace {

using Kind = WrappedCommand::Kind;
using A = LongOption::Arg;

// A wrapper read wholly by its option table: options, then `operands_before`
// operands of its own (a duration, a priority), then the command.
struct WrapperTable {
  // Matched exactly against the name given to wrapped_command, and handed on to read_options.
  std::string_view program;
  // The three strings hold the short options that take no value, a required value and an optional
  // value, in that order; the long options follow. A letter in the wrong string shifts where the
  // command begins: were n listed without a value, "nice -n 5 make" would give 5 as the command.
  OptionSyntax syntax;
  // One for timeout (duration), chrt (priority), taskset (mask or list) and chroot (new root).
  // With one, the command starts at the second operand.
  size_t operands_before = 0;
  // A view that owns nothing, as is on_others, so the arrays behind it must outlive the row; those
  // used here are at namespace scope.
  std::span<const std::string_view> prints;     // options that print and run nothing
  std::span<const std::string_view> on_others;  // options that act on running processes instead
  bool shell_without_command = false;           // no command: it starts a shell reading its input
};

// For programs that have no short forms of these two. Listing -h here would claim an option that
// they lack.
constexpr std::string_view kHelpVersion[] = {"--help", "--version"};
constexpr std::string_view kHelpVersionShort[] = {"--help", "--version", "-h", "-V"};

constexpr LongOption kOnlyHelp[] = {{"help"}, {"version"}};
// Covers "--adjustment 5" and "-n 5" together with the short string n; the older "-5" form fits no
// option table and is rewritten in from_table beforehand.
constexpr LongOption kNiceLong[] = {{"adjustment", A::Required}, {"help"}, {"version"}};
constexpr LongOption kTimeLong[] = {
    {"append"}, {"format", A::Required}, {"output", A::Required}, {"portability"}, {"quiet"}, {"verbose"}, {"help"},
    {"version"}};
// A required value may be the next word, so "timeout --signal KILL 5 make" has the operands 5 and
// make. If signal were listed without a value, KILL would pass for the duration and 5 for the
// command.
constexpr LongOption kTimeoutLong[] = {
    {"foreground"}, {"kill-after", A::Required}, {"preserve-status"}, {"signal", A::Required}, {"verbose"}, {"help"},
    {"version"}};
constexpr LongOption kStdbufLong[] = {
    {"input", A::Required}, {"output", A::Required}, {"error", A::Required}, {"help"}, {"version"}};
constexpr LongOption kSetsidLong[] = {{"ctty"}, {"fork"}, {"wait"}, {"help"}, {"version"}};
constexpr LongOption kIoniceLong[] = {{"class", A::Required},
                                      {"classdata", A::Required},
                                      {"pid", A::Required},
                                      {"pgid", A::Required},
                                      {"uid", A::Required},
                                      {"ignore"},
                                      {"help"},
                                      {"version"}};
// With any of these, ionice changes processes already running and its operands are no command.
// Short and long spellings are both listed, since either may be the one that was written.
constexpr std::string_view kIoniceOthers[] = {"-p", "-P", "-u", "--pid", "--pgid", "--uid"};
constexpr LongOption kChrtLong[] = {{"all-tasks"},
                                    {"batch"},
                                    {"deadline"},
                                    {"fifo"},
                                    {"idle"},
                                    {"other"},
                                    {"rr"},
                                    {"reset-on-fork"},
                                    {"sched-runtime", A::Required},
                                    {"sched-period", A::Required},
                                    {"sched-deadline", A::Required},
                                    {"max"},
                                    {"pid"},
                                    {"verbose"},
                                    {"help"},
                                    {"version"}};
// -m prints the range of priorities for each policy and runs nothing, so it belongs with the help
// options.
constexpr std::string_view kChrtPrints[] = {"--help", "--version", "-h", "-V", "-m", "--max"};
// Shared by chrt, taskset and prlimit. In "taskset -p 3 700" the operands are a mask and a process
// id; without this list, 700 would be taken as the command after the one operand skipped for the
// mask.
constexpr std::string_view kPidOption[] = {"-p", "--pid"};
constexpr std::string_view kStraceOthers[] = {"-p", "--attach"};
// cpu-list takes no value: it changes how the mask operand is read. In "taskset -c 0-3 make" the
// list 0-3 is therefore the one operand before the command, and make is the command.
constexpr LongOption kTasksetLong[] = {{"all-tasks"}, {"pid"}, {"cpu-list"}, {"help"}, {"version"}};
// The limits take a value only when it is joined on, as in "--nofile=1024". In "prlimit --nofile
// make" the word make is thus the command, which a required value would swallow.
constexpr LongOption kPrlimitLong[] = {{"pid", A::Required},
                                       {"output", A::Required},
                                       {"noheadings"},
                                       {"raw"},
                                       {"verbose"},
                                       {"help"},
                                       {"version"},
                                       {"core", A::Optional},
                                       {"data", A::Optional},
                                       {"nice", A::Optional},
                                       {"fsize", A::Optional},
                                       {"sigpending", A::Optional},
                                       {"memlock", A::Optional},
                                       {"rss", A::Optional},
                                       {"nofile", A::Optional},
                                       {"msgqueue", A::Optional},
                                       {"rtprio", A::Optional},
                                       {"stack", A::Optional},
                                       {"cpu", A::Optional},
                                       {"nproc", A::Optional},
                                       {"as", A::Optional},
                                       {"locks", A::Optional},
                                       {"rttime", A::Optional}};
// The namespace options take an optional value joined by "=", a file to keep the namespace in, so
// "unshare --mount bash" still runs bash. The map, root and id options that are marked required
// consume the next word when no "=" is given.
constexpr LongOption kUnshareLong[] = {{"mount", A::Optional},
                                       {"uts", A::Optional},
                                       {"ipc", A::Optional},
                                       {"net", A::Optional},
                                       {"pid", A::Optional},
                                       {"user", A::Optional},
                                       {"cgroup", A::Optional},
                                       {"time", A::Optional},
                                       {"fork"},
                                       {"map-user", A::Required},
                                       {"map-group", A::Required},
                                       {"map-root-user"},
                                       {"map-current-user"},
                                       {"map-auto"},
                                       {"map-users", A::Required},
                                       {"map-groups", A::Required},
                                       {"kill-child", A::Optional},
                                       {"mount-proc", A::Optional},
                                       {"propagation", A::Required},
                                       {"setgroups", A::Required},
                                       {"keep-caps"},
                                       {"root", A::Required},
                                       {"wd", A::Required},
                                       {"setuid", A::Required},
                                       {"setgid", A::Required},
                                       {"monotonic", A::Required},
                                       {"boottime", A::Required},
                                       {"help"},
                                       {"version"}};
// target names the process whose namespaces are entered, yet a command is still run, so it is not
// among the options that act on others. In "nsenter -t 1 -m bash" the 1 belongs to -t, while -m
// takes only a value attached to it, which leaves bash as the command.
constexpr LongOption kNsenterLong[] = {{"all"},
                                       {"target", A::Required},
                                       {"mount", A::Optional},
                                       {"uts", A::Optional},
                                       {"ipc", A::Optional},
                                       {"net", A::Optional},
                                       {"pid", A::Optional},
                                       {"cgroup", A::Optional},
                                       {"user", A::Optional},
                                       {"time", A::Optional},
                                       {"setuid", A::Required},
                                       {"setgid", A::Required},
                                       {"preserve-credentials"},
                                       {"root", A::Optional},
                                       {"wd", A::Optional},
                                       {"wdns", A::Required},
                                       {"no-fork"},
                                       {"follow-context"},
                                       {"help"},
                                       {"version"}};
constexpr LongOption kChrootLong[] = {
    {"groups", A::Required}, {"userspec", A::Required}, {"skip-chdir"}, {"help"}, {"version"}};
// env does more than mark a value to step over: from_table looks for it, or for -E, and records a
// value holding "=" as an assignment. "-E NAME" without "=" removes the variable in strace, so it
// adds none.
constexpr LongOption kStraceLong[] = {{"abbrev", A::Required},
                                      {"absolute-timestamps", A::Optional},
                                      {"attach", A::Required},
                                      {"columns", A::Required},
                                      {"const-print-style", A::Required},
                                      {"daemonize", A::Optional},
                                      {"debug"},
                                      {"decode-fds", A::Optional},
                                      {"decode-pids", A::Required},
                                      {"detach-on", A::Required},
                                      {"env", A::Required},
                                      {"failed-only"},
                                      {"fault", A::Required},
                                      {"follow-forks"},
                                      {"help"},
                                      {"inject", A::Required},
                                      {"instruction-pointer"},
                                      {"interruptible", A::Required},
                                      {"kvm", A::Required},
                                      {"no-abbrev"},
                                      {"output", A::Required},
                                      {"output-append-mode"},
                                      {"output-separately"},
                                      {"quiet", A::Optional},
                                      {"raw", A::Required},
                                      {"read", A::Required},
                                      {"relative-timestamps", A::Optional},
                                      {"seccomp-bpf"},
                                      {"signal", A::Required},
                                      {"stack-traces"},
                                      {"status", A::Required},
                                      {"string-limit", A::Required},
                                      {"strings-in-hex", A::Optional},
                                      {"successful-only"},
                                      {"summary"},
                                      {"summary-columns", A::Required},
                                      {"summary-only"},
                                      {"summary-sort-by", A::Required},
                                      {"summary-syscall-overhead", A::Required},
                                      {"summary-wall-clock"},
                                      {"syscall-number"},
                                      {"syscall-times", A::Optional},
                                      {"tips", A::Optional},
                                      {"trace", A::Required},
                                      {"trace-path", A::Required},
                                      {"user", A::Required},
                                      {"verbose", A::Required},
                                      {"version"},
                                      {"write", A::Required}};
constexpr LongOption kLtraceLong[] = {{"align", A::Required},
                                      {"no-signals"},
                                      {"demangle"},
                                      {"debug", A::Required},
                                      {"config", A::Required},
                                      {"help"},
                                      {"library", A::Required},
                                      {"indent", A::Required},
                                      {"output", A::Required},
                                      {"version"}};
constexpr LongOption kFakerootLong[] = {
    {"lib", A::Required}, {"faked", A::Required}, {"unknown-is-real"}, {"fd-base", A::Required}, {"version"}, {"help"}};
// Here -v prints the version, whereas for strace the same letter means verbose output. That is why
// the short help lists are not shared by every program.
constexpr std::string_view kFakerootPrints[] = {"--help", "--version", "-h", "-v"};
// Both describe the named command instead of running it, so "command -v ls" runs nothing. -p is
// left out because "command -p ls" does run ls.
constexpr std::string_view kCommandPrints[] = {"-v", "-V"};

// Rows are filled by position, and fields left off keep their defaults; only the last one, for
// programs that start a shell when given no command, needs to be spelled out as true. Lookup stops
// at the first row whose name matches, so a second row for the same program would have no effect.
const WrapperTable kTables[] = {
    {"command", OptionSyntax{"pvV", "", "", {}}, 0, kCommandPrints, {}},
    {"builtin", OptionSyntax{}, 0, {}, {}},
    {"exec", OptionSyntax{"cl", "a", "", {}}, 0, {}, {}},
    {"nohup", OptionSyntax{"", "", "", kOnlyHelp}, 0, kHelpVersion, {}},
    {"nice", OptionSyntax{"", "n", "", kNiceLong}, 0, kHelpVersion, {}},
    {"time", OptionSyntax{"apqvhV", "fo", "", kTimeLong}, 0, kHelpVersionShort, {}},
    {"timeout", OptionSyntax{"v", "ks", "", kTimeoutLong}, 1, kHelpVersion, {}},
    {"stdbuf", OptionSyntax{"", "ioe", "", kStdbufLong}, 0, kHelpVersion, {}},
    {"setsid", OptionSyntax{"cfwhV", "", "", kSetsidLong}, 0, kHelpVersionShort, {}},
    {"ionice", OptionSyntax{"thV", "cnpPu", "", kIoniceLong}, 0, kHelpVersionShort, kIoniceOthers},
    {"chrt", OptionSyntax{"abdfiorRmpvhV", "TPD", "", kChrtLong}, 1, kChrtPrints, kPidOption},
    {"taskset", OptionSyntax{"apchV", "", "", kTasksetLong}, 1, kHelpVersionShort, kPidOption},
    {"prlimit", OptionSyntax{"hV", "po", "cdefilmnqrstuvxy", kPrlimitLong}, 0, kHelpVersionShort, kPidOption},
    {"unshare", OptionSyntax{"fhVmuinpUCTrc", "RwSG", "", kUnshareLong}, 0, kHelpVersionShort, {}, true},
    {"nsenter", OptionSyntax{"ahVFZ", "tSGW", "muinpCUTrw", kNsenterLong}, 0, kHelpVersionShort, {}, true},
    {"chroot", OptionSyntax{"", "", "", kChrootLong}, 1, kHelpVersion, {}, true},
    {"strace", OptionSyntax{"ACdDfFhiknqrtTvVwxyYzZc", "abeEIoOpPsSuUX", "", kStraceLong}, 0, kHelpVersionShort,
     kStraceOthers},
    {"ltrace", OptionSyntax{"bcCfhiLrStTV", "aADeFlnopsux", "", kLtraceLong}, 0, kHelpVersionShort, {}},
    {"fakeroot", OptionSyntax{"uvh", "lfisb", "", kFakerootLong}, 0, kFakerootPrints, {}, true},
    {"doas", OptionSyntax{"Lns", "Cu", "", {}}, 0, {}, {}},
    {"jobs", OptionSyntax{"lnprsx", "", "", {}}, 0, {}, {}},
};

// An empty list gives false, so a row without such options has no reading dropped on its account.
bool seen_any(const OptionReading& reading, std::span<const std::string_view> names) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return reading.has(n); });
}

// nice -5, nice --5 and nice -+5 give the adjustment the old way.
bool is_nice_adjustment(const ShellWord& word) {
  // The digit is looked for after the sign, if there is one: at index 1 in "-5", at index 2 in
  // "--5" and "-+5". "--help" fails because h is no digit, "-n5" because n is neither sign nor
  // digit, and "--" because index 2 lies past its end. A word that is not literal is left alone,
  // as its text is not fixed.
  const std::string& t = word.text;
  if (!word.is_literal() || t.size() < 2 || t[0] != '-') return false;
  const size_t digit = (t[1] == '-' || t[1] == '+') ? 2 : 1;
  return digit < t.size() && t[digit] >= '0' && t[digit] <= '9';
}

// Needs the program's name at words[0] and the operand indexes of read_options to fit `given` as
// well as the copy. Changes to the copy must therefore replace words one for one, never insert or
// remove any.
WrappedCommand from_table(const WrapperTable& table, std::span<const ShellWord> given) {
  std::vector<ShellWord> words(given.begin(), given.end());
  // The old form becomes "-n0", a single word with its value attached, so the positions stay as
  // they were; the number itself is of no interest here. In "nice -n -5 make" the -5 is rewritten
  // too, but it is still only the value of -n, and make remains the first operand. Words of the
  // inner command may also change in the copy, which is why the command is later taken from
  // `given`.
  if (table.program == "nice")
    for (ShellWord& word : words)
      if (is_nice_adjustment(word)) word = literal_word("-n0");
  // Reads the rewritten copy, since "-5" is not in the option table for nice.
  OptionReadings readings = read_options(table.program, words, table.syntax);
  // An unknown option may or may not take the next word as its value, so where the command begins
  // cannot be told. The unknown text is returned instead of a guess at the command.
  if (!readings.unknown.empty()) return WrappedCommand{Kind::Unknown, {}, std::move(readings.unknown)};
  // Starts as running nothing and changes only if at least one command is collected, so a call
  // that merely prints help ends with this kind.
  WrappedCommand out{Kind::RunsNothing, {}, {}};
  // There can be more than one reading of the same words. Each adds the command it leads to, so
  // one reading that runs nothing does not hide another that does.
  for (const OptionReading& reading : readings.readings) {
    // An option of either sort settles the whole reading: its operands, if there are any, are not
    // a command.
    if (seen_any(reading, table.prints) || seen_any(reading, table.on_others)) continue;
    // jobs runs a command only with -x.
    if (table.program == "jobs" && !reading.has("-x")) continue;
    // Equal counts too: "timeout 5" has one operand, its duration, and no command. "chroot /mnt"
    // also has just its one, but its row asks for a shell, so it gives sh. The name sh stands for
    // whichever shell would be started.
    if (reading.operands.size() <= table.operands_before) {
      if (table.shell_without_command) out.commands.push_back({literal_word("sh")});
      continue;
    }
    // Operands hold positions in the word list, not the words. For "timeout -k 3 5 make all" the
    // operands start with position 3 (the 5) and position 4 (make); one is skipped, so first is 4
    // and the command is "make all".
    const size_t first = reading.operands[table.operands_before];
    // Everything to the end belongs to the command, its own options included. Taken from `given`,
    // so "nice -5 head -3 log" yields "head -3 log" and not "head -n0 log".
    out.commands.emplace_back(given.begin() + static_cast<ptrdiff_t>(first), given.end());
    // strace -E NAME=VALUE sets a variable for the command.
    if (table.program == "strace")
      for (const SeenOption& option : reading.options)
        if ((option.name == "-E" || option.name == "--env") && option.value &&
            option.value->text.find('=') != std::string::npos)
          out.assignments.push_back(*option.value);
  }
  // A single collected command is enough, whichever reading it came from.
  if (!out.commands.empty()) out.kind = Kind::Runs;
  return out;
}

// Names under which setarch can itself be started, as in "linux32 make". They are compared with
// the program only; the ARCH word after setarch is not checked against them.
constexpr std::string_view kArchitectures[] = {"uname26", "linux32", "linux64", "i386",  "i486",
                                               "i586",    "i686",    "athlon",  "x86_64"};
// None of these takes a value, so the first word left over after the options is the program.
constexpr LongOption kSetarchLong[] = {{"32bit"},
                                       {"fdpic-funcptrs"},
                                       {"short-inode"},
                                       {"addr-compat-layout"},
                                       {"addr-no-randomize"},
                                       {"whole-seconds"},
                                       {"sticky-timeouts"},
                                       {"read-implies-exec"},
                                       {"mmap-page-zero"},
                                       {"3gb"},
                                       {"4gb"},
                                       {"uname-2.6"},
                                       {"verbose"},
                                       {"list"},
                                       {"help"},
                                       {"version"}};
// --list prints the known architectures. It has no short form among the letters given to
// setarch_command.
constexpr std::string_view kSetarchPrints[] = {"--help", "--version", "-h", "-V", "--list"};

// setarch ARCH [options] [program]; the architecture's own name takes no ARCH.
// Without a program it starts a shell.
WrappedCommand setarch_command(std::string_view program, std::span<const ShellWord> words) {
  // One when words[1] is the ARCH, else zero. "setarch x86_64 -R make" skips x86_64, while
  // "setarch -R make" skips nothing. A word that is not literal, such as a variable, is taken for
  // the ARCH even though its value might begin with "-".
  size_t skip = 0;
  if (program == "setarch" && words.size() > 1 && !(words[1].is_literal() && words[1].text.starts_with('-'))) skip = 1;
  // The ARCH is removed rather than counted as an operand before the command, because it stands
  // ahead of the options and would end the reading of options too early. words[0] must exist; the
  // copy below stays within range because skip is one only when there is a second word.
  std::vector<ShellWord> rest{words[0]};
  rest.insert(rest.end(), words.begin() + 1 + static_cast<ptrdiff_t>(skip), words.end());
  // Built here because both setarch and the architecture names use it, with the ARCH already gone.
  // No operand comes before the command: "setarch x86_64 -R make" is now "setarch -R make" and
  // gives make, and "setarch x86_64" alone gives sh.
  WrapperTable table{"setarch", OptionSyntax{"BFILRSTXZ3vhV", "", "", kSetarchLong}, 0, kSetarchPrints, {}, true};
  return from_table(table, rest);
}

}  // namespace

// Adds the text as quoted, so that characters special to the shell stand for themselves. Used for
// words made up here, such as the sh of a started shell. It lies outside the unnamed namespace so
// that other source files can link to it.
ShellWord literal_word(std::string_view text) {
  ShellWord word;
  word.add(text, ShellWord::Quoted);
  return word;
}

// The choice rests on `program` alone and is an exact comparison, so a path such as "/usr/bin/env"
// matches no name here. `words` must still begin with the program, since the readers count from
// there. The names of the three groups do not overlap, so their order does not affect the outcome.
WrappedCommand wrapped_command(std::string_view program, std::span<const ShellWord> words, ShellValues& values) {
  if (program == "setarch" ||
      std::find(std::begin(kArchitectures), std::end(kArchitectures), program) != std::end(kArchitectures))
    return setarch_command(program, words);
  for (const WrapperTable& table : kTables)
    if (table.program == program) return from_table(table, words);
  // The only reader given `values`.
  if (program == "env") return env_command(words, values);
  if (program == "xargs") return xargs_command(words);
  if (program == "find") return find_command(words);
  if (program == "flock") return flock_command(words);
  // The name goes along because runuser can run a command directly with -u, which su does not do.
  if (program == "su" || program == "runuser") return su_command(program, words);
  if (program == "sg") return sg_command(words);
  // newgrp takes a group and then starts a shell, so its words are not read and sh is the answer
  // whatever they are.
  if (program == "newgrp") return WrappedCommand{Kind::Runs, {{literal_word("sh")}}, {}};
  if (program == "sudo") return sudo_command(words);
  if (program == "script") return script_command(words);
  if (program == "watch") return watch_command(words);
  // Reading starts at 1, past the word npx itself. The start is a parameter because the same
  // arguments come later in the line after "npm exec".
  if (program == "npx") return npx_command(words, 1);
  if (program == "npm") return npm_command(words);
  if (program == "gdb") return gdb_command(words);
  if (program == "valgrind") return valgrind_command(words);
  if (program == "busybox" || program == "toybox") return multicall_command(words);
  // No name matched: a default result, with no commands, tells the caller that this program was
  // not read as a wrapper.
  return WrappedCommand{};
}

}  // namespace uruz
