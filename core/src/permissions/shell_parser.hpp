// A reader of bash command lines to the shell grammar: lists, pipelines,
// compound commands (groups, subshells, if, while, until, for, select, case,
// [[ ]], (( )), coproc), function definitions, redirections and here-documents,
// and words with their quotes, backslashes, line continuations and expansions.
// It does not run anything: it yields every simple command the text holds, at
// any nesting (in compound bodies, function bodies, command and process
// substitutions, backquotes and unquoted here-documents), in the order it reads
// them. Text it cannot read is a ShellSyntaxError. Pure; any thread.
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
  std::vector<ShellWord> assignments;  // the leading NAME=value words
  std::vector<ShellWord> words;        // the program and its arguments
  std::vector<ShellRedirect> redirects;
};

struct ShellScript {
  std::vector<ShellCommand> commands;
  // Here-document bodies: quoted delimiters give literal text, others hold the
  // expansions the body makes.
  std::vector<ShellWord> here_docs;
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

// What a reading has spent of its limits; nested readings share it.
struct ShellReadBudget {
  ShellReadLimits limits;
  size_t bytes_read = 0;
  // Charges `bytes` read at nesting `depth`; throws ShellSyntaxError past a limit.
  void charge(size_t bytes, int depth);
};

// Reads `text` at nesting `depth` (0 for a command line, more for a script found
// inside one), appending its commands and here-documents to `out`.
void read_shell_script(std::string_view text, ShellScript& out, ShellReadBudget& budget, int depth = 0);

}  // namespace uruz
