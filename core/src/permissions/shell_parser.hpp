// A reader of bash command lines to the shell grammar: lists, pipelines,
// compound commands (groups, subshells, if, while, until, for, select, case,
// [[ ]], (( )), coproc), function definitions, redirections and here-documents,
// and words with their quotes, backslashes, line continuations and expansions.
// It does not run anything: it yields every simple command the text holds, at
// any nesting (in compound bodies, function bodies, command and process
// substitutions, backquotes and unquoted here-documents), in the order it reads
// them, and for each where its standard input comes from. Text it cannot read is
// a ShellSyntaxError. Pure; any thread.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "permissions/shell_word.hpp"

namespace uruz {

struct ShellRedirect {
  std::string op;                  // "<", ">", ">>", ">|", "<>", "<&", ">&", "&>", "&>>", "<<", "<<-", "<<<"
  int fd = -1;                     // the descriptor written before the operator, -1 when none
  ShellWord target;                // the file, descriptor or here-string; a here-document's delimiter
  std::optional<size_t> here_doc;  // for "<<" and "<<-": its body in ShellScript::here_docs
};

struct ShellCommand {
  // Where the command's standard input comes from when it has no redirection of
  // its own.
  enum class Input {
    Shell,      // the input of the shell that reads the text
    Pipe,       // the output of the pipeline's element before it
    Inherited,  // what a construct around it gives: a compound command's
                // redirection, the pipe into a compound command, a function's
                // caller, a coprocess's writer
  };

  std::vector<ShellWord> assignments;  // the leading NAME=value words
  std::vector<ShellWord> words;        // the program and its arguments
  std::vector<ShellRedirect> redirects;
  Input input = Input::Shell;
  // For Input::Pipe: the command before it, when that element is a simple command.
  std::optional<size_t> piped_from;
};

// "for NAME in WORDS" and "select NAME in WORDS".
struct ShellLoop {
  std::string variable;
  std::vector<ShellWord> words;
  bool over_words = false;  // "in" was written; otherwise it runs over "$@"
};

struct ShellScript {
  std::vector<ShellCommand> commands;
  std::vector<ShellLoop> loops;
  // Here-document bodies: quoted delimiters give literal text, others hold the
  // expansions the body makes.
  std::vector<ShellWord> here_docs;
  // Quoted literal text of the words that holds a command substitution ("$(" or
  // a backquote), which the shell runs if it evaluates the text later.
  std::vector<std::string> quoted_code;
  // The variables the text's first commands set to literal values, before it runs
  // anything else ("CMD=pytest; $CMD"): what they held before is never seen.
  std::vector<std::string> set_first;
};

// The bounds of one reading, nested readings (a script inside a script) included.
struct ShellReadLimits {
  size_t max_bytes = 1 << 20;        // of one text
  size_t max_total_bytes = 8 << 20;  // read over all nested readings and retries
  int max_depth = 64;                // nesting of substitutions, compound commands and scripts
};

class ShellSyntaxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A text past a bound of ShellReadLimits.
class ShellReadBoundError : public ShellSyntaxError {
 public:
  using ShellSyntaxError::ShellSyntaxError;
};

// What a reading has spent of its limits; nested readings share it.
struct ShellReadBudget {
  ShellReadLimits limits;
  size_t bytes_read = 0;
  // Charges `bytes` read at nesting `depth`; throws ShellReadBoundError past a limit.
  void charge(size_t bytes, int depth);
};

// Reads `text` at nesting `depth` (0 for a command line, more for a script found
// inside one), appending its commands and here-documents to `out`.
void read_shell_script(std::string_view text, ShellScript& out, ShellReadBudget& budget, int depth = 0);

// Reads `text` as the shell reads the body of an unquoted here-document (its
// expansions and backslashes as inside double quotes), appending the commands of
// its substitutions to `out`; returns the text as a word.
ShellWord read_shell_text(std::string_view text, ShellScript& out, ShellReadBudget& budget, int depth);

}  // namespace uruz
