// The reader behind check_shell_commands (shell_commands.hpp): it walks every
// simple command a line runs, through wrappers and the scripts shells are given,
// and offers each to the rules. Its parts live in shell_commands.cpp (commands,
// shells, files and inputs), shell_builtins.cpp (the builtins and assignments
// that run code or set variables) and shell_git.cpp (git's subcommand). Internal
// to those files; one reading, one thread.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "permissions/shell_commands.hpp"
#include "permissions/shell_parser.hpp"
#include "permissions/shell_values.hpp"

namespace uruz {

class ShellJudge {
 public:
  using Words = std::vector<ShellWord>;

  // What a command reads on its standard input.
  struct Input {
    enum class Kind {
      Empty,    // nothing: the null device, a closed descriptor
      Text,     // `text`: a here-string or here-document
      Files,    // the files of `words`, one after another
      Program,  // the output of another program, `what`
      Unknown,  // what a construct around it gives
    };
    Kind kind = Kind::Empty;
    ShellWord text;
    Words words;
    std::string what;  // the program, or "here-string" or "here-document"
  };

  // Where a text is being read.
  struct Context {
    int depth = 0;
    Input input;           // what its commands read when they redirect nothing
    bool tainted = false;  // made with values of variables: reasons do not quote it
  };

  ShellJudge(const std::function<bool(std::string_view)>& matches, ShellValues& values, ShellReadBudget& budget)
      : matches_(matches), values_(values), budget_(budget) {}

  ShellCommandCheck result;

  // Reads `text` as a script at `context`, judging each command it runs.
  void script(std::string_view text, const Context& context);

  // shell_builtins.cpp
  // What an assignment word (NAME=VALUE, or env's NAME=VALUE for `env_style`)
  // does: the variable's value, and the code some variables hold.
  void assignment(const ShellWord& word, bool env_style, const ShellCommand& command, const Input& input,
                  const Context& context);
  // An alias: its value is judged as a script, and NAME then stands for its words.
  void alias(std::string_view name, const ShellWord& value, const Input& input, const Context& context);
  // The variables `${NAME:=WORD}` and `${NAME=WORD}` set in the words of `command`.
  void expansion_assignments(const ShellCommand& command);
  // The variables a builtin sets and the code it runs.
  void builtin(const std::string& name, const Words& words, const ShellCommand& command, const Input& input,
               const Context& context);

  // shell_git.cpp
  // The spellings of a git command with its global options taken out and the
  // aliases the line gives followed; shell aliases are judged as scripts, and so
  // are the values of the configuration it is given that git runs as commands
  // (pagers, editors, ssh, diff and merge drivers, filters, credential helpers).
  std::vector<Words> git_forms(const Words& words, const Context& context);
  // One "KEY=VALUE" of git's configuration; with `from_environment` (--config-env)
  // VALUE names the variable that holds the value.
  void git_setting(const ShellWord& setting, bool from_environment, const Context& context);
  // The configuration git reads from the variable `name` of its environment:
  // GIT_CONFIG_PARAMETERS, or GIT_CONFIG_VALUE_<n> with the key of
  // GIT_CONFIG_KEY_<n>.
  void git_environment(std::string_view name, const ShellWord& value, const Context& context);

  void set_unknown(std::string why);
  // A word as a reason shows it: its first line, cut short when long.
  static std::string shown(std::string_view text);
  std::string shown(const ShellWord& word, const Context& context) const;

  // Judges `word`, the code `what` (for a reason), as a script read by the same
  // kind of shell.
  void literal_script(const ShellWord& word, std::string_view what, const Input& input, const Context& context);
  // Judges `words` as a command with the input `input`.
  void run(const Words& words, const ShellCommand& command, const Input& input, const Context& context,
           int wrappers = 0);
  // A file run as a script, judged as "./FILE ARGS" is: by its name.
  void file_run(const ShellWord& file, std::span<const ShellWord> args, const ShellCommand& command, const Input& input,
                const Context& context, std::string_view who);
  // What a shell `who` reading `input` runs.
  void reads_input(const Input& input, std::string_view who, const Context& context);

  ShellValues& values() { return values_; }

 private:
  // Each -c (false) and --config-env (true) setting of a git command.
  using GitSettings = std::vector<std::pair<ShellWord, bool>>;
  std::vector<Words> git_subcommand_forms(const Words& words, const Context& context, GitSettings& settings);

  void judge(const ShellCommand& command, const ShellScript& script, const Context& context);
  void loop_values(const ShellLoop& loop);
  Input input_of(const ShellCommand& command, const ShellScript& script, const Context& context, int depth = 0);
  Input descriptor_input(int fd, const ShellCommand& command, const Input& input);
  void see(const Words& words, std::string_view program);
  void runs_code(const std::string& name, const Words& words, const ShellCommand& command, const Input& input,
                 const Context& context);
  void shell(const std::string& name, const Words& words, size_t from, const ShellCommand& command, const Input& input,
             const Context& context, int branches);

  const std::function<bool(std::string_view)>& matches_;
  ShellValues& values_;
  ShellReadBudget& budget_;
};

// A value as a variable holds it: literal, its unquoted glob characters kept as
// globs only when `globs` (a loop's word).
ShellWord as_value(const ShellWord& field, bool globs);

}  // namespace uruz
