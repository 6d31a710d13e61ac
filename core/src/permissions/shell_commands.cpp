/*
 * Turns a command line into the texts of the commands it can name and offers them to a matcher.
 * check_shell_commands repeats the reading until what ShellValues knows stops changing under it.
 * Each reading enters at ShellJudge::script, passes simple commands to judge and each way their
 * words can go to run, and returns to script when a command hands text to a shell. Input tells
 * what a command would read, so a shell fed by a here-string, file or pipe can be followed. One
 * result is shared: a match stops the walk, a reason for an unknown does not.
 */
#include "permissions/shell_commands.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "permissions/shell_judge.hpp"
#include "permissions/shell_wrappers.hpp"
#include "utf8_text.hpp"

namespace uruz {
namespace {

using Input = ShellJudge::Input;
using Words = ShellJudge::Words;

constexpr std::string_view kShells[] = {"sh",    "bash", "rbash", "dash", "ash",  "ksh", "ksh93", "mksh", "lksh",
                                        "pdksh", "oksh", "zsh",   "yash", "posh", "csh", "tcsh",  "fish"};
// Wrappers inside wrappers ("nice nohup timeout 5 env rm") are followed this far.
constexpr int kMaxWrappers = 16;
// A reading whose facts changed after it asked for them is made again this often.
constexpr int kMaxLineReadings = 8;
// Ways of reading a shell's options that are followed.
constexpr int kMaxShellBranches = 8;
// A pipe from cat to cat to a shell is followed this far.
constexpr int kMaxPipes = 4;

bool is_shell(std::string_view name) {
  return std::find(std::begin(kShells), std::end(kShells), name) != std::end(kShells);
}

// origin runs parallel to text, so i must be below text.size(). Plain and Quoted characters are
// spelled out by the line itself; any other origin came from an expansion.
bool is_literal_char(const ShellWord& word, size_t i) {
  return word.origin[i] == ShellWord::Plain || word.origin[i] == ShellWord::Quoted;
}

// The standard input redirection of a command: "<", "<<", "<<<", "<>", "<&" on
// descriptor 0.
bool is_input_redirect(const ShellRedirect& r) { return (r.fd == -1 && r.op.starts_with('<')) || r.fd == 0; }

// Takes a "<" on any descriptor, so "3< f" counts here though is_input_redirect passes it by.
// file_run needs this wider test because an unknown file name could turn out to be /dev/fd/3.
bool has_input_redirect(const ShellCommand& command) {
  return std::any_of(command.redirects.begin(), command.redirects.end(),
                     [](const ShellRedirect& r) { return r.op.starts_with('<'); });
}

// The descriptor a path opens when it names one of the process's own: /dev/stdin,
// /dev/fd/N, /proc/self/fd/N, /proc/PID/fd/N, in any spelling, also one that
// climbs to them from a relative path.
std::optional<int> descriptor_path(const ShellWord& file) {
  if (!file.is_literal()) return std::nullopt;
  // Normalizing works on the text alone, without touching the disk. "/dev/../dev/fd/3" becomes
  // "/dev/fd/3"; "/fd/" is then found at 4, the part before it ends in "dev", and number("3")
  // gives 3.
  const std::string path = std::filesystem::path(file.text).lexically_normal().generic_string();
  auto number = [](std::string_view digits) -> std::optional<int> {
    // Six digits at most keep std::stoi inside the range of int, and the digit test keeps it from
    // throwing on an empty or signed text.
    if (digits.empty() || digits.size() > 6 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    return std::stoi(std::string(digits));
  };
  std::string_view p = path;
  if (p == "/dev/stdin" || p.ends_with("/dev/stdin") || p == "dev/stdin") return 0;
  const size_t fd = p.rfind("/fd/");
  if (fd == std::string_view::npos) return std::nullopt;
  const std::string_view before = p.substr(0, fd);
  if (!(before.ends_with("dev") || before.find("proc/") != std::string_view::npos)) return std::nullopt;
  return number(p.substr(fd + 4));
}

bool is_process_substitution(const ShellWord& word) {
  // The single expansion has to cover the whole word: "<(cmd)" passes, "x<(cmd)" does not, since
  // its expansion starts at 1.
  return word.expansions.size() == 1 && word.expansions[0].start == 0 && word.expansions[0].size == word.text.size() &&
         (word.text.starts_with("<(") || word.text.starts_with(">("));
}

// Why the program's name cannot be known.
std::string why_unknown(const ShellWord& program) {
  if (program.has_brace_expansion()) return "a glob or brace expansion names the program";
  // Just the part after the last literal slash decides the name. In "$DIR/$CMD" the search stops
  // at the slash, and the characters of $CMD are then found not to be literal.
  size_t start = 0;
  for (size_t i = program.text.size(); i-- > 0;)
    if (program.text[i] == '/' && is_literal_char(program, i)) {
      start = i + 1;
      break;
    }
  for (size_t i = start; i < program.text.size(); ++i)
    if (!is_literal_char(program, i)) return "a variable or substitution names the program";
  // With each character after the slash literal and still no name, a pattern is what remains, as
  // in "/bin/r?".
  return "a glob or brace expansion names the program";
}

// The words of a command for each way their known values go; the NAME=VALUE
// arguments of the declaration builtins are not split, as bash reads them.
std::vector<Words> expand_command(const Words& words, ShellValues& values) {
  // words must not be empty; judge and input_of both check this before they call.
  const ShellWord& first = words.front();
  const bool declares =
      first.is_literal() && (first.text == "declare" || first.text == "typeset" || first.text == "local" ||
                             first.text == "export" || first.text == "readonly");
  if (!declares) return expand_words(words, values);
  // Starts from one empty list, so the first word has something to be joined to; with no lists at
  // all the product below would stay empty.
  std::vector<Words> out{{}};
  for (const ShellWord& word : words) {
    std::vector<Words> ways = expand_word(word, values, word.assignment_prefix() == 0);
    // Bounds the product at 32 lists. With 16 lists so far and 3 ways for the next word, 48 is too
    // many, so the word stays as it stands in one way and the count remains 16.
    if (out.size() * ways.size() > 32) ways = {{word}};
    std::vector<Words> next;
    for (const Words& before : out)
      for (const Words& fields : ways) {
        // Each list so far is paired with each way of this word, so 2 lists and 3 ways give 6.
        Words joined = before;
        joined.insert(joined.end(), fields.begin(), fields.end());
        next.push_back(std::move(joined));
      }
    out = std::move(next);
  }
  return out;
}

}  // namespace

// Makes the value a variable holds from a field, with the same text and new origins. With globs
// set, an unquoted "*" stays Plain and can act as a pattern when the variable is used; a quoted
// one does not. Expanded characters would come out Quoted as well, which is why loop_values turns
// away fields that are not literal before it calls this.
ShellWord as_value(const ShellWord& field, bool globs) {
  ShellWord value;
  for (size_t i = 0; i < field.text.size(); ++i) {
    const char c = field.text[i];
    const bool glob = globs && field.origin[i] == ShellWord::Plain && (c == '*' || c == '?' || c == '[' || c == ']');
    value.add(c, glob ? ShellWord::Plain : ShellWord::Quoted);
  }
  return value;
}

// The first reason wins and later ones are dropped. Nothing stops here: callers go on with the
// remaining commands, so a line can end up with both a reason and a match.
void ShellJudge::set_unknown(std::string why) {
  if (result.unknown.empty()) result.unknown = std::move(why);
}

std::string ShellJudge::shown(std::string_view text) {
  constexpr size_t kMax = 80;
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // find gives npos when there is no newline, and min then takes the length limit. "rm a\nrm b" is
  // cut at 4 and shown as "rm a...". The limit falls on a character boundary, so no UTF-8 sequence
  // is split.
  const size_t cut = std::min(text.find('\n'), utf8::floor_char_boundary(text, kMax));
  if (cut >= text.size()) return std::string(text);
  return std::string(text.substr(0, cut)) + "...";
}

std::string ShellJudge::shown(const ShellWord& word, const Context& context) const {
  // A text made with the values of variables may hold what the environment holds.
  if (context.tainted) return "a word made with the values of the line's variables";
  return shown(word.shown());
}

// Runs for the whole line and again for each text handed to a shell, with context.depth one higher
// each time. A syntax error is recorded but does not end the method, because parsed keeps what was
// read up to it.
void ShellJudge::script(std::string_view text, const Context& context) {
  ShellScript parsed;
  try {
    read_shell_script(text, parsed, budget_, context.depth);
  } catch (const ShellSyntaxError& e) {
    // A tainted script gets a fixed message in place of the parser's own; a bound error is passed
    // on in either case.
    set_unknown(context.tainted && dynamic_cast<const ShellReadBoundError*>(&e) == nullptr
                    ? std::string("a script made with the values of the line's variables cannot be read")
                    : fmt::format("the command cannot be read: {}", e.what()));
  }
  if (context.depth == 0)
    for (const std::string& name : parsed.set_first) values_.set_first(name);
  // What was read before an error runs too.
  for (const ShellLoop& loop : parsed.loops) loop_values(loop);
  // Walked by index because the body appends to quoted_code: substitutions found inside one text
  // are queued behind it and reached by this same loop. Iterators would not survive the growth.
  for (size_t k = 0; k < parsed.quoted_code.size(); ++k) {
    if (result.matched) return;
    // Copied, since the push_back further down may move the strings of the vector.
    const std::string code = parsed.quoted_code[k];
    ShellScript inner;
    try {
      read_shell_text(code, inner, budget_, context.depth + 1);
    } catch (const ShellReadBoundError& e) {
      // Text left unread because of a bound could still hold commands, so unlike a plain syntax
      // error this one is reported.
      set_unknown(fmt::format("the command cannot be read: {}", e.what()));
      continue;
    } catch (const ShellSyntaxError&) {
      continue;  // text the shell could not evaluate either
    }
    for (const std::string& nested : inner.quoted_code) parsed.quoted_code.push_back(nested);
    // inner is passed and not parsed, because the here-document and pipe indexes of these commands
    // point into the script they were read from.
    for (const ShellCommand& command : inner.commands) judge(command, inner, context);
  }
  for (const ShellCommand& command : parsed.commands) {
    if (result.matched) return;
    judge(command, parsed, context);
  }
}

// Gives the loop variable each word it can take: "for x in a b" assigns a and then b. One field
// that is not known makes the variable unknown as a whole, even after earlier words were assigned.
void ShellJudge::loop_values(const ShellLoop& loop) {
  if (!loop.over_words || !is_shell_name(loop.variable)) return values_.forget(loop.variable);
  for (const ShellWord& word : loop.words)
    for (const Words& fields : expand_word(word, values_))
      for (const ShellWord& field : fields) {
        if (!field.is_literal() || field.has_brace_expansion()) return values_.forget(loop.variable);
        values_.assign(loop.variable, as_value(field, true));
      }
}

void ShellJudge::judge(const ShellCommand& command, const ShellScript& script, const Context& context) {
  // The order counts: assignments made inside expansions are recorded first, then the input is
  // worked out, and the command's own NAME=VALUE words follow before its words are expanded. A
  // command with nothing but assignments ends after recording them.
  expansion_assignments(command);
  const Input input = input_of(command, script, context);
  for (const ShellWord& word : command.assignments) assignment(word, false, command, input, context);
  if (result.matched || command.words.empty()) return;
  for (const Words& words : expand_command(command.words, values_)) {
    run(words, command, input, context);
    if (result.matched) return;
  }
}

// words must hold at least the program. For "/bin/rm -rf ~" with "~" standing for /root, the texts
// offered are "/bin/rm -rf /root", "rm -rf /root", "/bin/rm -rf ~" and "rm -rf ~", in that order,
// until one matches.
void ShellJudge::see(const Words& words, std::string_view program) {
  // With the values put in, and as written where they were ("rm -rf ~"); the
  // program also by its name ("/bin/rm x" as "rm x").
  auto offer = [&](const std::string& text) {
    result.matched = result.matched || matches_(text);
    return result.matched;
  };
  std::string rest, rest_written;
  bool any_written = !words[0].written.empty();
  for (size_t i = 1; i < words.size(); ++i) {
    any_written = any_written || !words[i].written.empty();
    rest += ' ' + words[i].text;
    // A written word that split into several fields is to appear once, so the fields marked
    // split_rest are left out of the written form.
    if (!words[i].split_rest) rest_written += ' ' + words[i].shown();
  }
  if (offer(words[0].text + rest) || (program != words[0].text && offer(std::string(program) + rest))) return;
  // When no word has a written form, both texts offered so far would merely be repeated.
  if (!any_written || offer(words[0].shown() + rest_written)) return;
  if (words[0].written.empty() && program != words[0].text && rest_written != rest)
    offer(std::string(program) + rest_written);
}

// Follows one list of words to what it finally runs, calling itself for aliases and wrappers with
// the count raised by one. The words are offered to the matcher before anything is unwrapped, so
// in "nice rm x" both "nice rm x" and "rm x" are seen.
void ShellJudge::run(const Words& words, const ShellCommand& command, const Input& input, const Context& context,
                     int wrappers) {
  if (words.empty() || result.matched) return;
  const ShellWord& program = words[0];
  // An empty name is no command.
  if (program.text.empty()) return;
  const std::optional<std::string> name = program.program_name();
  if (!name) return set_unknown(fmt::format("{}: {}", why_unknown(program), shown(program, context)));
  // Under nullglob a pattern without matches is removed, and the next word would then become the
  // program.
  if (program.has_pattern() && !values_.globs_stay())
    return set_unknown(
        fmt::format("a glob names the program, and the line may make a glob that matches nothing "
                    "vanish: {}",
                    shown(program, context)));
  see(words, *name);
  if (*name == "git")
    for (const Words& form : git_forms(words, context)) {
      if (result.matched) return;
      see(form, "git");
    }
  if (result.matched) return;
  // Checked after the command itself was seen, so the last one reached is still matched; only what
  // it would run goes unread.
  if (wrappers == kMaxWrappers) return set_unknown(fmt::format("more than {} commands run one another", kMaxWrappers));
  // A name the line makes stand for another program (an alias, hash -p).
  if (program.is_literal() && program.text.find('/') == std::string::npos)
    for (const Words& stands : values_.mapped(*name)) {
      // A name that stands for itself, as in alias ls='ls -l', would otherwise be replaced again
      // and again.
      if (stands.empty() || stands[0].text == *name) continue;
      // The arguments stay behind the replacement: with g standing for "git -C d", "g push" is run
      // as "git -C d push". The name is still followed as itself afterwards.
      Words instead = stands;
      instead.insert(instead.end(), words.begin() + 1, words.end());
      run(instead, command, input, context, wrappers + 1);
    }
  WrappedCommand inner = wrapped_command(*name, words, values_);
  switch (inner.kind) {
    case WrappedCommand::Kind::Runs:
      // Recorded before the inner commands run, so that they are read with these assignments
      // known.
      for (const ShellWord& word : inner.assignments) assignment(word, true, command, input, context);
      for (const Words& next : inner.commands)
        run(next, command, inner.null_input ? Input{} : input, context, wrappers + 1);
      return;
    case WrappedCommand::Kind::Unknown: return set_unknown(std::move(inner.unknown));
    case WrappedCommand::Kind::RunsNothing:
      // exec < FILE: what the shell reads from then on is FILE's.
      if (*name == "exec" && std::any_of(command.redirects.begin(), command.redirects.end(),
                                         [](const ShellRedirect& r) { return is_input_redirect(r); }))
        values_.input_may_change();
      return;
    case WrappedCommand::Kind::NotAWrapper: break;
  }
  runs_code(*name, words, command, input, context);
}

void ShellJudge::runs_code(const std::string& name, const Words& words, const ShellCommand& command, const Input& input,
                           const Context& context) {
  if (is_shell(name)) return shell(name, words, 1, command, input, context, 0);
  builtin(name, words, command, input, context);
}

void ShellJudge::literal_script(const ShellWord& word, std::string_view what, const Input& input,
                                const Context& context) {
  // Text that is all values not known, but for blanks, is code not known.
  bool values_only = !word.is_literal();
  // Looks for one literal character that is not a blank. "$A $B" has none and counts as unknown
  // code; "ls $A" has the "l" and goes on to the next test.
  for (size_t i = 0; i < word.text.size() && values_only; ++i)
    values_only = !is_literal_char(word, i) || word.text[i] == ' ' || word.text[i] == '\t' || word.text[i] == '\n';
  if (values_only) return set_unknown(fmt::format("{} is not literal: {}", what, shown(word, context)));
  if (word.has_unknown_text())
    return set_unknown(fmt::format("a script holds text only known as it runs: {}", shown(word, context)));
  // Taint is never cleared on the way down: once a script was made from an expanded value, the
  // scripts nested in it are tainted too. The depth is what the parser gets to bound nesting.
  Context inner{context.depth + 1, input, context.tainted || !word.written.empty()};
  script(word.text, inner);
}

void ShellJudge::shell(const std::string& name, const Words& words, size_t from, const ShellCommand& command,
                       const Input& input, const Context& context, int branches) {
  bool from_string = false;
  bool from_input = false;
  size_t i = from;
  for (; i < words.size(); ++i) {
    const ShellWord& word = words[i];
    if (!word.is_literal()) {
      // After -c the options no longer matter: an unknown word here is taken as the script, and
      // literal_script decides about it.
      if (from_string) break;
      // A word such as "dir/$X" begins with a known character that is no dash, so it cannot be an
      // option and must be the first operand.
      const bool known_start = !word.text.empty() && is_literal_char(word, 0);
      const bool dash = known_start && (word.text[0] == '-' || word.text[0] == '+');
      if (known_start && !dash) break;
      // An option whose letters are not known, or the script file: -c makes the
      // next word the script, -o NAME takes it, any other reads on.
      if (branches == kMaxShellBranches)
        return set_unknown(fmt::format("the options of {} can be read in too many ways", name));
      // For "bash $OPT x y" this reads x as a script, then goes on with options from y and again
      // from x. If $OPT has no known dash it may also be the script file, so the loop ends with it
      // as the first operand.
      if (i + 1 < words.size()) literal_script(words[i + 1], fmt::format("the script of {} -c", name), input, context);
      shell(name, words, i + 2, command, input, context, branches + 1);
      shell(name, words, i + 1, command, input, context, branches + 1);
      if (dash) return;
      break;
    }
    const std::string_view text = word.text;
    if (text == "--" || text == "-") {
      ++i;
      break;
    }
    // The shell prints its text and exits, so no later word is run.
    if (text == "--version" || text == "--help") return;
    if (text == "--rcfile" || text == "--init-file") {
      // The start-up file is judged like a script file, and the variables are forgotten because it
      // may set any of them.
      if (++i < words.size()) file_run(words[i], {}, command, input, context, name);
      values_.forget_all();
      continue;
    }
    if (text == "--login") values_.forget_all();
    if (text.starts_with("--")) continue;
    if (text.size() < 2 || (text[0] != '-' && text[0] != '+')) break;
    // Letters can be grouped. In "bash -euo pipefail -c 'rm x'" the "o" moves i on to pipefail,
    // the next word sets from_string, and 'rm x' is left as the first operand.
    for (char c : text.substr(1)) {
      if (c == 'c') {
        from_string = true;
      } else if (c == 's') {
        from_input = true;
      } else if (c == 'i' || c == 'l') {
        // An interactive or login shell reads start-up files that may set any variable.
        values_.forget_all();
      } else if (c == 'o' || c == 'O') {
        // The step to the option's name comes first in the condition, so it is taken for -o and -O
        // alike.
        if (++i < words.size() && c == 'O' && (!words[i].is_literal() || words[i].text == "nullglob"))
          values_.globs_may_vanish();
      }
    }
  }
  // i can pass the end: for "bash -o" it goes from 1 to 2 at the "o" and to 3 at the loop's step,
  // with just 2 words. Without the clamp subspan would be out of range.
  const std::span<const ShellWord> operands = std::span<const ShellWord>(words).subspan(std::min(i, words.size()));
  // -c goes before -s and before a script file; the operands after the first are the script's
  // parameters and are not read as code.
  if (from_string) {
    if (operands.empty()) return set_unknown(fmt::format("{} -c is given its script only as it runs", name));
    return literal_script(operands[0], fmt::format("the script of {} -c", name), input, context);
  }
  // With -s the operands are parameters and the commands still come from the input.
  if (!from_input && !operands.empty())
    return file_run(operands[0], operands.subspan(1), command, input, context, name);
  reads_input(input, name, context);
}

void ShellJudge::file_run(const ShellWord& file, std::span<const ShellWord> args, const ShellCommand& command,
                          const Input& input, const Context& context, std::string_view who) {
  if (std::optional<int> fd = descriptor_path(file))
    return reads_input(descriptor_input(*fd, command, input), who, context);
  if (is_process_substitution(file))
    return set_unknown(
        fmt::format("{} reads its commands from the output of a process substitution: {}", who, shown(file, context)));
  if (std::optional<std::string> name = file.program_name()) {
    Words as_program{file};
    as_program.insert(as_program.end(), args.begin(), args.end());
    // Offered with see and not followed with run, because a script file that happens to be called
    // env is not the env program.
    return see(as_program, *name);
  }
  // A name not known before the line runs could name a descriptor that holds text.
  if (input.kind != Input::Kind::Empty || has_input_redirect(command))
    set_unknown(
        fmt::format("{} runs a file whose name is not known, which may be its input: {}", who, shown(file, context)));
}

void ShellJudge::reads_input(const Input& input, std::string_view who, const Context& context) {
  switch (input.kind) {
    case Input::Kind::Empty: return;
    case Input::Kind::Text: {
      // What the script's commands read on is the rest of the script.
      Input rest{Input::Kind::Unknown, {}, {}, {}};
      // Not split into fields, so each way is a single word and front() is the whole text.
      for (const Words& text : expand_word(input.text, values_, false))
        literal_script(text.front(), fmt::format("the {} to {}", input.what, who), rest, context);
      return;
    }
    case Input::Kind::Files:
      // The files are seen one at a time: "cat a b | sh" offers a and b, not "a b".
      for (const ShellWord& file : input.words) {
        if (descriptor_path(file)) return set_unknown(fmt::format("{} reads its commands from its input", who));
        if (is_process_substitution(file))
          return set_unknown(fmt::format("{} reads its commands from the output of a process substitution: {}", who,
                                         shown(file, context)));
        if (std::optional<std::string> name = file.program_name()) see(Words{file}, *name);
      }
      return;
    case Input::Kind::Program:
      return set_unknown(fmt::format("{} reads its commands from the output of {}", who, input.what));
    case Input::Kind::Unknown: return set_unknown(fmt::format("{} reads its commands from its input", who));
  }
}

ShellJudge::Input ShellJudge::descriptor_input(int fd, const ShellCommand& command, const Input& input) {
  const ShellRedirect* found = nullptr;
  // A later redirection of the same descriptor replaces an earlier one, as the shell applies them
  // from left to right. For "bash /dev/fd/3 3<<<'rm x'" this finds the here-string and its text is
  // read as the script.
  for (const ShellRedirect& r : command.redirects)
    if (r.fd == fd || (fd == 0 && r.fd == -1 && r.op.starts_with('<'))) found = &r;
  if (!found) return fd == 0 ? input : Input{Input::Kind::Unknown, {}, {}, {}};
  if (!found->op.starts_with('<')) return Input{Input::Kind::Unknown, {}, {}, {}};
  if (found->op == "<<<") return Input{Input::Kind::Text, found->target, {}, "here-string"};
  return Input{Input::Kind::Unknown, {}, {}, {}};
}

// A redirection goes before the pipe, and the last one on standard input counts. script has to be
// the one command came from, since here_doc and piped_from are indexes into its lists.
ShellJudge::Input ShellJudge::input_of(const ShellCommand& command, const ShellScript& script, const Context& context,
                                       int depth) {
  const ShellRedirect* in = nullptr;
  for (const ShellRedirect& r : command.redirects)
    if (is_input_redirect(r)) in = &r;
  if (in) {
    if (in->op == "<<<") return Input{Input::Kind::Text, in->target, {}, "here-string"};
    if (in->here_doc) return Input{Input::Kind::Text, script.here_docs[*in->here_doc], {}, "here-document"};
    if (in->op == "<" || in->op == "<>") {
      if (is_process_substitution(in->target)) return Input{Input::Kind::Program, {}, {}, "a process substitution"};
      return Input{Input::Kind::Files, {}, {in->target}, {}};
    }
    // "<&-" closes the descriptor, so there is nothing to read.
    if (in->op == "<&" && in->target.is_literal() && in->target.text == "-") return Input{};
    return Input{Input::Kind::Unknown, {}, {}, {}};
  }
  switch (command.input) {
    case ShellCommand::Input::Shell:
      if (!values_.input_stays()) return Input{Input::Kind::Unknown, {}, {}, {}};
      return context.input;
    case ShellCommand::Input::Inherited: return Input{Input::Kind::Unknown, {}, {}, {}};
    case ShellCommand::Input::Pipe: break;
  }
  if (!command.piped_from) return Input{Input::Kind::Program, {}, {}, "a compound command"};
  const ShellCommand& before = script.commands[*command.piped_from];
  // A command with no words, such as a bare assignment, writes nothing into the pipe.
  if (before.words.empty()) return Input{};
  // cat FILE... hands the files on: a shell reading them runs files.
  Input files{Input::Kind::Files, {}, {}, {}};
  // Every way the feeding command can go has to be a plain cat of known files; a single other way
  // makes the input a program's output.
  for (const Words& words : expand_command(before.words, values_)) {
    const std::optional<std::string> name = words.front().program_name();
    if (!name) return Input{Input::Kind::Program, {}, {}, "a program whose name is not known"};
    if (*name != "cat") return Input{Input::Kind::Program, {}, {}, shown(words.front(), context)};
    // cat without arguments passes on its own input. In "cat f | cat | sh" the second cat leads
    // back to the first, and the result is the file f.
    if (words.size() == 1) {
      if (depth == kMaxPipes) return Input{Input::Kind::Unknown, {}, {}, {}};
      return input_of(before, script, context, depth + 1);
    }
    for (size_t i = 1; i < words.size(); ++i) {
      // This also covers "-", by which cat means its own input and not a file.
      if (words[i].text.starts_with('-') || !words[i].is_literal()) return Input{Input::Kind::Program, {}, {}, "cat"};
      files.words.push_back(words[i]);
    }
  }
  return files;
}

ShellCommandCheck check_shell_commands(std::string_view command_line, std::shared_ptr<const EnvMap> environment,
                                       const std::function<bool(std::string_view)>& matches) {
  // Made once, outside the loop, so what one reading learns about the variables is there for the
  // next, while each reading gets a new judge and an empty result.
  ShellValues values(std::move(environment));
  ShellReadBudget budget;
  for (int reading = 0; reading < kMaxLineReadings; ++reading) {
    values.start_reading();
    ShellJudge judge(matches, values, budget);
    judge.script(command_line, ShellJudge::Context{});
    // A match counts even in a reading whose facts changed. Without one, the result is returned
    // only if nothing the reading relied on has changed since.
    if (judge.result.matched || !values.stale()) return std::move(judge.result);
  }
  return ShellCommandCheck{false,
                           fmt::format("the line's variables take more than {} readings to follow", kMaxLineReadings)};
}

}  // namespace uruz
