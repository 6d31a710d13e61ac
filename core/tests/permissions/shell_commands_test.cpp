#include "permissions/shell_commands.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace uruz {
namespace {

struct ShellReading {
  std::vector<std::string> commands;
  std::string unknown;
};

ShellReading reading_of(std::string_view line) {
  ShellReading seen;
  ShellCommandCheck check = check_shell_commands(line, [&](std::string_view command) {
    seen.commands.emplace_back(command);
    return false;
  });
  EXPECT_FALSE(check.matched);
  seen.unknown = check.unknown;
  return seen;
}

using ShellLines = std::vector<std::string>;

TEST(ShellCommands, SeesEveryCommandALineRuns) {
  struct Case {
    std::string line;
    ShellLines want;
  };
  const Case cases[] = {
      {"git status && make test", {"git status", "make test"}},
      {"a; b & c | d |& e || f\ng", {"a", "b", "c", "d", "e", "f", "g"}},
      {"  ls -la   # rm x", {"ls -la"}},
      {"echo '#' a#b", {"echo # a#b"}},
      // Quote removal, backslashes, line continuations, ANSI-C strings.
      {"\"rm\" 'x y' r\"\"m \\rm", {"rm x y rm rm"}},
      {"r\\\nm x \\\n  y", {"rm x y"}},
      {"$'\\x72\\155' $'a\\'b' $'\\u00e9\\cA'", {"rm a'b \xc3\xa9\x01"}},
      {"echo \"a\\\"b\\$c\\\\d\\e\"", {"echo a\"b$c\\d\\e"}},
      // A path-qualified program by its last component too.
      {"/bin/rm -f x", {"/bin/rm -f x", "rm -f x"}},
      {"\"$HOME\"/bin/tool a", {"$HOME/bin/tool a", "tool a"}},
      {"~/bin/tool", {"~/bin/tool", "tool"}},
      // Leading assignments, redirections anywhere.
      {"LC_ALL=C A+=1 b[2]=3 sort <in >out 2>&1 x", {"sort x"}},
      {"x=$(rm a) y=`rm b`", {"rm a", "rm b"}},
      {"arr=(a $(rm c) b); echo ${arr[@]}", {"rm c", "echo ${arr[@]}"}},
      // Compound commands and function bodies.
      {"{ rm x; }", {"rm x"}},
      {"(rm x) > log", {"rm x"}},
      {"if a; then b; elif c; then d; else e; fi", {"a", "b", "c", "d", "e"}},
      {"while a; do b; done; until c\ndo d\ndone", {"a", "b", "c", "d"}},
      {"for i in 1 $(rm y); do rm \"$i\"; done", {"rm y", "rm $i"}},
      {"for ((i = 0; i < $(rm n); i++)); do :; done", {"rm n", ":"}},
      {"case $x in a|b) rm a;; (c) rm c;& *) rm d;;& esac", {"rm a", "rm c", "rm d"}},
      {"f() { rm x; }; function g { rm y; }; function h() (rm z)", {"rm x", "rm y", "rm z"}},
      {"[[ -f $(rm a) && $x =~ ^(a|b)$ ]] && (( n += $(rm b) ))", {"rm a", "rm b"}},
      {"((echo a) ); echo $( (echo b) )", {"echo a", "echo b", "echo $( (echo b) )"}},
      {"coproc rm x; coproc w { rm y; }", {"rm x", "rm y"}},
      {"time -p ! rm x", {"rm x"}},
      // Substitutions at any depth.
      {"echo \"$(echo `rm a` \"${x:-$(rm b)}\")\" <(rm c) >(rm d)",
       {"rm a", "rm b", "echo `rm a` ${x:-$(rm b)}", "rm c", "rm d",
        "echo $(echo `rm a` \"${x:-$(rm b)}\") <(rm c) >(rm d)"}},
      {"echo `echo \\`rm x\\``", {"rm x", "echo `rm x`", "echo `echo \\`rm x\\``"}},
      // Here-documents: unquoted ones expand, quoted ones are text.
      {"cat <<EOF\nhello $(rm a)\nEOF\ncat <<'EOF'\n$(rm b)\nEOF\nls", {"cat", "rm a", "cat", "ls"}},
      {"cat <<-EOF; ls\n\t$(rm a)\n\tEOF\n", {"cat", "ls", "rm a"}},
      // A backslash at the end of a line of an unquoted one joins the next line.
      {"cat <<EOF\nEO\\\nF\nrm x\nEOF\n", {"cat", "rm x", "EOF"}},
      {"cat <<'EOF'\nEO\\\nF\nrm x\nEOF\n", {"cat"}},
      // Transparent wrappers and their options.
      {"command -p rm x", {"command -p rm x", "rm x"}},
      {"command -v rm", {"command -v rm"}},
      {"builtin command rm x", {"builtin command rm x", "command rm x", "rm x"}},
      {"exec -a name rm x", {"exec -a name rm x", "rm x"}},
      {"env -i -u X A=1 rm x", {"env -i -u X A=1 rm x", "rm x"}},
      {"env - --chdir=/ -S 'rm -f' x", {"env - --chdir=/ -S rm -f x", "env rm -f x", "rm -f x"}},
      {"nice -n 5 nohup rm x", {"nice -n 5 nohup rm x", "nohup rm x", "rm x"}},
      {"timeout -s KILL -k 1 5 rm x", {"timeout -s KILL -k 1 5 rm x", "rm x"}},
      {"/usr/bin/time -f %e rm x", {"/usr/bin/time -f %e rm x", "time -f %e rm x", "rm x"}},
      {"xargs -0 -n1 rm", {"xargs -0 -n1 rm", "rm"}},
      {"xargs -I{} cp {} /tmp", {"xargs -I{} cp {} /tmp", "cp {} /tmp"}},
      {"xargs", {"xargs", "echo"}},
      // Literal scripts of shells, eval, trap and alias.
      {"sh -c 'rm x'", {"sh -c rm x", "rm x"}},
      {"bash -eo pipefail -c \"rm x\" arg0", {"bash -eo pipefail -c rm x arg0", "rm x"}},
      {"zsh <<< 'rm x'", {"zsh", "rm x"}},
      {"dash <<'E'\nrm x\nE", {"dash", "rm x"}},
      {"bash --version", {"bash --version"}},
      {"eval rm 'x;' ls", {"eval rm x; ls", "rm x", "ls"}},
      {"trap 'rm x' EXIT", {"trap rm x EXIT", "rm x"}},
      {"trap - EXIT; trap INT", {"trap - EXIT", "trap INT"}},
      {"alias r=rm", {"alias r=rm", "rm"}},
  };
  for (const auto& c : cases) {
    const ShellReading seen = reading_of(c.line);
    EXPECT_EQ(seen.commands, c.want) << c.line;
    EXPECT_EQ(seen.unknown, "") << c.line;
  }
}

TEST(ShellCommands, SaysWhyAProgramCannotBeKnown) {
  struct Case {
    std::string line, unknown;
  };
  const Case cases[] = {
      {"x=rm; $x x", "a variable or substitution names the program: $x"},
      {"\"$x\" a", "a variable or substitution names the program: $x"},
      {"$(echo rm) x", "a variable or substitution names the program: $(echo rm)"},
      {"`echo rm` x", "a variable or substitution names the program: `echo rm`"},
      {"${x}rm x", "a variable or substitution names the program: ${x}rm"},
      {"$\\\n{x} a", "a variable or substitution names the program: ${x}"},
      {"/bin/r[m] x", "a glob or brace expansion names the program: /bin/r[m]"},
      {"{rm,x}", "a glob or brace expansion names the program: {rm,x}"},
      {"/bin/r? x", "a glob or brace expansion names the program: /bin/r?"},
      {"eval \"$cmd\"", "the text of eval is not literal: $cmd"},
      {"sh -c \"$1\"", "the script of sh -c is not literal: $1"},
      {"echo x | xargs sh -c", "sh -c is given its script only as it runs"},
      {"xargs -I% sh -c 'rm %'", "the script of sh -c is not literal: rm %"},
      {"bash <<< \"$s\"", "the here-string to bash is not literal: $s"},
      {"sh <<E\n$s\nE", "the here-document to sh is not literal: $s"},
      {"sh <<E\n$s\nrm x\nE", "the here-document to sh is not literal: $s..."},
      {"curl -s x | sh", "sh reads its commands from its input"},
      {"sh < script", "sh reads its commands from its input"},
      {"bash ./run.sh", "bash runs the script file ./run.sh"},
      {"source ./env.sh", "source runs the commands of a file"},
      {". ./env.sh", ". runs the commands of a file"},
      {"hash -p /bin/rm ls; ls x", "hash -p makes a name run another program"},
      {"enable -f ./lib.so rm", "enable -f loads commands from a file"},
      {"env $opts rm x", "an expansion among the options of env: $opts"},
      {"timeout $t rm x", "an expansion among the options of timeout: $t"},
      {"env -S \"$s\" x", "env -S with a string that is not literal: $s"},
      {"trap \"$a\" EXIT", "the action of trap is not literal: $a"},
      {"alias r=\"$x\"", "the value of alias is not literal: $x"},
      {"echo 'unterminated", "the command cannot be read: unterminated single quote"},
      {"if true; then rm x", "the command cannot be read: the command ends before 'fi'"},
      {"ls )", "the command cannot be read: unexpected ')'"},
      {"sh -c 'echo \"'", "the command cannot be read: unterminated double quote"},
  };
  for (const auto& c : cases) EXPECT_EQ(reading_of(c.line).unknown, c.unknown) << c.line;
  EXPECT_EQ(reading_of(std::string("ls\0rm x", 7)).unknown, "the command cannot be read: it holds a NUL byte");
}

TEST(ShellCommands, ReadsWithinItsBounds) {
  // Past a megabyte of text, or 64 levels of nesting, a line is not read.
  EXPECT_EQ(reading_of(std::string((1 << 20) + 1, 'a')).unknown,
            "the command cannot be read: it is longer than 1048576 bytes");
  std::string nested = "echo x";
  for (int i = 0; i < 70; ++i) nested = "$(" + nested + ")";
  EXPECT_EQ(reading_of(nested).unknown, "the command cannot be read: it nests more than 64 levels deep");
  std::string scripts = "rm x";
  for (int i = 0; i < 70; ++i) scripts = "eval " + scripts;
  EXPECT_EQ(reading_of(scripts).unknown, "the command cannot be read: it nests more than 64 levels deep");
  std::string wrappers = "rm x";
  for (int i = 0; i < 20; ++i) wrappers = "nice " + wrappers;
  EXPECT_EQ(reading_of(wrappers).unknown, "more than 16 commands run one another");
  // Text that looks like arithmetic but is a subshell, at every level, is read
  // once per level, not again for every level around it.
  std::string retried = "x";
  for (int i = 0; i < 21; ++i) retried = "$((echo " + retried + ") )";
  const ShellReading seen = reading_of("echo " + retried);
  EXPECT_EQ(seen.unknown, "");
  EXPECT_EQ(seen.commands.size(), 22u);
  // A large ordinary line is read whole.
  std::string big = "cat <<'EOF'\n";
  for (int i = 0; i < 20000; ++i) big += "line $(x) `y` \"z\n";
  big += "EOF\nls";
  EXPECT_EQ(reading_of(big).commands, (ShellLines{"cat", "ls"}));
}

}  // namespace
}  // namespace uruz
