/*
 * Checks how a shell line is taken apart into the commands it would run, and which reason is given
 * when a program cannot be known. The tests go through reading_of, which hands
 * check_shell_commands a callback that records each command and answers that it does not match,
 * then returns the record with the reason. Most tables compare the whole list, so order and
 * repeats matter as much as content. Without an environment a variable the line does not set is
 * unknown; with one, a variable missing from it is empty, apart from those the shell sets itself.
 * The last test covers the limits on size, depth and repeated work.
 */
#include "permissions/shell_commands.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace uruz {
namespace {

// The commands stand in the order they were reported, repeats included. Each is its words after
// quote removal, joined by single spaces, so word borders are lost: "rm" 'x y' reads as rm x y. An
// empty unknown means no program or script was left undetermined.
struct ShellReading {
  std::vector<std::string> commands;
  std::string unknown;
};

// A null environment means its content is not known, which differs from an empty map: "$CC -c a.c"
// then has an unknown program, whereas with a map that lacks the variable it would count as empty.
ShellReading reading_of(std::string_view line, std::shared_ptr<const EnvMap> environment = nullptr) {
  ShellReading seen;
  ShellCommandCheck check = check_shell_commands(line, std::move(environment), [&](std::string_view command) {
    // Copied into an owned string, because nothing here promises that the view stays valid after
    // the callback returns.
    seen.commands.emplace_back(command);
    // False means this command is no match, so matched must stay false below and the reading goes
    // on to the commands that follow.
    return false;
  });
  EXPECT_FALSE(check.matched);
  seen.unknown = check.unknown;
  return seen;
}

using ShellLines = std::vector<std::string>;

// One command can be reported several times, from the outside in: as written, then by the last
// component of its path, then as the command a wrapper runs. "nice -n 5 nohup rm x" gives itself,
// "nohup rm x" and "rm x". A command substitution comes before the command that holds it, while
// the body of a here-document comes after the rest of its line.
TEST(ShellCommands, SeesEveryCommandALineRuns) {
  struct Case {
    std::string line;
    ShellLines want;
  };
  // Nothing is left out for being unlikely to run: both branches of an if, the arms of a case and
  // the body of a function that is never called are all reported. Leading assignments and
  // redirections are dropped from the text, but substitutions inside them still count.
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
      {"env - --chdir=/ -S 'rm -f' x", {"env - --chdir=/ -S rm -f x", "rm -f x"}},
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
      // Names the line makes stand for other programs.
      {"alias l='rm -f'; l x", {"alias l=rm -f", "rm -f", "l x", "rm -f x"}},
      {"hash -p /bin/rm ls; ls x", {"hash -p /bin/rm ls", "ls x", "/bin/rm x", "rm x"}},
      {"BASH_CMDS[ls]=/bin/rm; ls x", {"ls x", "/bin/rm x", "rm x"}},
  };
  for (const auto& c : cases) {
    const ShellReading seen = reading_of(c.line);
    // Compares order and count too, so a command reported once too often fails as surely as one
    // that was missed.
    EXPECT_EQ(seen.commands, c.want) << c.line;
    // Checked beside the list, because a list may look complete although the reading ended with a
    // program it could not name.
    EXPECT_EQ(seen.unknown, "") << c.line;
  }
}

// A file handed to a shell is reported as if it were a command, with its arguments, so a rule can
// name it: "bash scripts/test.sh a b" also gives "scripts/test.sh a b" and "test.sh a b". The same
// holds for files that cat pipes into a shell.
TEST(ShellCommands, JudgesAFileALineRunsByItsName) {
  struct Case {
    std::string line;
    ShellLines want;
  };
  // Where a second reading is needed, the whole list appears twice, since repeats are kept. In
  // "cat | cat | sh <<< 'rm x'" the here-string replaces the pipe as input of sh, so its text is
  // read and the output of cat does not matter.
  const Case cases[] = {
      {"bash scripts/test.sh a b", {"bash scripts/test.sh a b", "scripts/test.sh a b", "test.sh a b"}},
      {"bash -n build.sh", {"bash -n build.sh", "build.sh"}},
      {"sh -e ./configure --prefix=/usr",
       {"sh -e ./configure --prefix=/usr", "./configure --prefix=/usr", "configure --prefix=/usr"}},
      {"enable -f ./lib.so rm", {"enable -f ./lib.so rm", "./lib.so", "lib.so"}},
      {"sh < setup.sh", {"sh", "setup.sh"}},
      {"cat a.sh b.sh | bash", {"cat a.sh b.sh", "bash", "a.sh", "b.sh"}},
      // A file that may set any variable is read again once that is known.
      {"source .venv/bin/activate",
       {"source .venv/bin/activate", ".venv/bin/activate", "activate", "source .venv/bin/activate",
        ".venv/bin/activate", "activate"}},
      {"BASH_ENV=./ci.sh bash -c make",
       {"./ci.sh", "ci.sh", "bash -c make", "make", "./ci.sh", "ci.sh", "bash -c make", "make"}},
      {"bash --init-file ./dev.rc",
       {"bash --init-file ./dev.rc", "./dev.rc", "dev.rc", "bash --init-file ./dev.rc", "./dev.rc", "dev.rc"}},
      // A file that is the shell's own input holds the text given there.
      {". /dev/stdin <<< 'rm x'", {". /dev/stdin", "rm x", ". /dev/stdin", "rm x"}},
      {"bash /dev/fd/3 3<<< 'rm x'", {"bash /dev/fd/3", "rm x"}},
      {"sh ../../dev/stdin <<< 'rm x'", {"sh ../../dev/stdin", "rm x"}},
      {"cat | cat | sh <<< 'rm x'", {"cat", "cat", "sh", "rm x"}},
  };
  for (const auto& c : cases) {
    const ShellReading seen = reading_of(c.line);
    EXPECT_EQ(seen.commands, c.want) << c.line;
    // A file known by name leaves no reason behind, even though the commands inside it are not
    // listed.
    EXPECT_EQ(seen.unknown, "") << c.line;
  }
}

// A command with variables is reported with the values put in and again as written, so a rule may
// be worded either way. What a wrapper runs follows after both: "nice -n $N make" gives "nice -n 4
// make", "nice -n $N make" and then "make".
TEST(ShellCommands, PutsInTheValuesTheLineAndItsEnvironmentGive) {
  // One constant map serves all the cases, so an assignment made by one line cannot reach the
  // next. VENV and PWD are absent on purpose of the cases that use them: the first then counts as
  // empty, the second as a variable the shell sets.
  const auto environment = std::make_shared<const EnvMap>(EnvMap{{"HOME", "/home/dev"},
                                                                 {"PATH", "/usr/bin:/bin"},
                                                                 {"PYTHON", "python3"},
                                                                 {"CC", "cc"},
                                                                 {"CXX", "c++"},
                                                                 {"VIRTUAL_ENV", "/w/.venv"},
                                                                 {"N", "4"}});
  struct Case {
    std::string line;
    ShellLines want;
  };
  // Values are put in before the text is split or read again. With opts='-n 5' the unquoted $opts
  // becomes two words, so nice finds its option and "make" is the command it runs; with x='; rm y'
  // the text given to eval becomes "echo ; rm y", which is two commands. The lone "-l" is what
  // remains of "$y -l" when $y yields no word.
  const Case cases[] = {
      // From the environment, and as written.
      {"\"$PYTHON\" -m pytest", {"python3 -m pytest", "$PYTHON -m pytest"}},
      {"$CC -o hello hello.c", {"cc -o hello hello.c", "$CC -o hello hello.c"}},
      {"${CXX:-g++} -c a.cpp", {"c++ -c a.cpp", "${CXX:-g++} -c a.cpp"}},
      {"${MISSING:-gcc} -c a.c", {"gcc -c a.c", "${MISSING:-gcc} -c a.c"}},
      {"~/bin/tool", {"/home/dev/bin/tool", "tool", "~/bin/tool"}},
      {"nice -n $N make", {"nice -n 4 make", "nice -n $N make", "make"}},
      // A variable the environment does not hold is empty.
      {"$VENV/bin/python -m pip", {"/bin/python -m pip", "python -m pip", "$VENV/bin/python -m pip"}},
      {"timeout ${T:-60} pytest", {"timeout 60 pytest", "timeout ${T:-60} pytest", "pytest"}},
      // The program by the last component of its path, whatever comes before.
      {"$(go env GOPATH)/bin/golangci-lint run",
       {"go env GOPATH", "$(go env GOPATH)/bin/golangci-lint run", "golangci-lint run"}},
      {"./target/*/demo", {"./target/*/demo", "demo"}},
      // From the line's assignments and loops: every value they give, wherever.
      {"CMD=pytest; $CMD -q", {"pytest -q", "$CMD -q"}},
      {"x=ls; y=$x; $y -l", {"ls -l", "$y -l", "-l"}},
      {"for c in rm ls; do \"$c\" x; done", {"rm x", "$c x", "ls x", "$c x"}},
      {"for t in unit e2e; do make $t; done", {"make unit", "make $t", "make e2e", "make $t", "make"}},
      {"f=./run.sh; bash \"$f\"", {"bash ./run.sh", "bash $f", "./run.sh", "run.sh", "$f"}},
      // Unquoted, a value splits into words.
      {"opts='-n 5'; nice $opts make", {"nice -n 5 make", "nice $opts make", "make"}},
      {"cmd='rm -f'; $cmd x", {"rm -f x", "$cmd x"}},
      {"cmd='rm -f'; \"$cmd\" x", {"rm -f x", "$cmd x"}},
      // A script is read with the values its text was given.
      {"sh -c \"$PYTHON -m pytest\"", {"sh -c python3 -m pytest", "sh -c $PYTHON -m pytest", "python3 -m pytest"}},
      {"sh <<EOF\n$CC -o a a.c\nEOF", {"sh", "cc -o a a.c"}},
      {"x='; rm y'; eval \"echo $x\"", {"eval echo ; rm y", "eval echo $x", "echo", "rm y"}},
      // What the shell sets itself is not known; a script is read with it as written.
      {"bash -c \"cd $PWD && make\"", {"bash -c cd $PWD && make", "cd $PWD", "make"}},
  };
  for (const auto& c : cases) {
    const ShellReading seen = reading_of(c.line, environment);
    EXPECT_EQ(seen.commands, c.want) << c.line;
    EXPECT_EQ(seen.unknown, "") << c.line;
  }
  // A value the line gives counts where the environment is not known too, beside
  // the value not known.
  const ShellLines beside = reading_of("cd src; x='; rm y'; eval \"echo $x\"").commands;
  EXPECT_NE(std::find(beside.begin(), beside.end(), "rm y"), beside.end());
  // Here the assignment comes first and in the line itself, so the value is certain even without
  // an environment, and no reason is given.
  EXPECT_EQ(reading_of("CMD=pytest; $CMD -q").commands, (ShellLines{"pytest -q", "$CMD -q"}));
  EXPECT_EQ(reading_of("CMD=pytest; $CMD -q").unknown, "");
  // Only a value set before anything runs, by the line itself, replaces the one
  // the environment may hold.
  for (const char* line : {"$CMD -q; CMD=pytest", "(CMD=pytest); $CMD -q", "f() { CMD=pytest; }; $CMD -q",
                           "while false; do CMD=pytest; done; $CMD -q", "CMD=pytest & $CMD -q"})
    EXPECT_EQ(reading_of(line).unknown, "a variable or substitution names the program: $CMD") << line;
}

// Finding the command behind a wrapper depends on knowing which options take a value, since one
// mistake shifts where the command begins. In "timeout --sig KILL 5 rm x" the shortened option
// takes KILL, 5 is the duration, and "rm x" is left. In "prlimit --nofile 10 rm x" the value would
// have to be attached, so the command is "10 rm x".
TEST(ShellCommands, ReadsAWrappersOptionsAsTheProgramDoes) {
  struct Case {
    std::string line;
    ShellLines want;
  };
  // Wrappers that pass a text to a shell are reported with that shell in between: "flock /tmp/l -c
  // 'rm x'" gives "sh -c rm x" and then "rm x". If su names the shell by a path, its last
  // component is reported as well.
  const Case cases[] = {
      // Long options by any unique abbreviation, values attached or apart.
      {"timeout --sig KILL 5 rm x", {"timeout --sig KILL 5 rm x", "rm x"}},
      {"timeout --foreground --kill-after=1 5 rm x", {"timeout --foreground --kill-after=1 5 rm x", "rm x"}},
      {"nice --adj 1 rm x", {"nice --adj 1 rm x", "rm x"}},
      {"nice -5 rm x", {"nice -5 rm x", "rm x"}},
      {"xargs --max-a 1 rm", {"xargs --max-a 1 rm", "rm"}},
      {"xargs -n 1 -P4 rm", {"xargs -n 1 -P4 rm", "rm"}},
      {"xargs --replace cp {} /tmp", {"xargs --replace cp {} /tmp", "cp {} /tmp"}},
      {"stdbuf -o L -eL rm x", {"stdbuf -o L -eL rm x", "rm x"}},
      {"env -uX -C / rm x", {"env -uX -C / rm x", "rm x"}},
      {"exec -cl rm x", {"exec -cl rm x", "rm x"}},
      // An optional value only ever attached.
      {"prlimit -n10 rm x", {"prlimit -n10 rm x", "rm x"}},
      {"prlimit --nofile 10 rm x", {"prlimit --nofile 10 rm x", "10 rm x"}},
      {"nsenter --target=1 --mount rm x", {"nsenter --target=1 --mount rm x", "rm x"}},
      // Options that run nothing.
      {"ionice -p 1", {"ionice -p 1"}},
      {"chrt -p 1 2", {"chrt -p 1 2"}},
      {"taskset -p 1 2", {"taskset -p 1 2"}},
      {"flock 3", {"flock 3"}},
      {"prlimit --pid 1 --nofile=10", {"prlimit --pid 1 --nofile=10"}},
      {"command -v rm", {"command -v rm"}},
      {"busybox --install", {"busybox --install"}},
      // Wrappers with operands before the command.
      {"chrt -r 1 rm x", {"chrt -r 1 rm x", "rm x"}},
      {"taskset -c 0 rm x", {"taskset -c 0 rm x", "rm x"}},
      {"flock -w 1 /tmp/l rm x", {"flock -w 1 /tmp/l rm x", "rm x"}},
      {"chroot --userspec 0 / rm x", {"chroot --userspec 0 / rm x", "rm x"}},
      {"setarch linux32 -R rm x", {"setarch linux32 -R rm x", "rm x"}},
      {"i386 rm x", {"i386 rm x", "rm x"}},
      {"sudo -h host rm x", {"sudo -h host rm x", "rm x"}},
      {"npx -p cowsay cowsay hi", {"npx -p cowsay cowsay hi", "cowsay hi"}},
      {"toybox timeout 1 rm x", {"toybox timeout 1 rm x", "timeout 1 rm x", "rm x"}},
      // Wrappers that hand a text to a shell; options after the operands too.
      {"flock /tmp/l -c 'rm x'", {"flock /tmp/l -c rm x", "sh -c rm x", "rm x"}},
      {"su root -s /bin/sh -c 'rm x'", {"su root -s /bin/sh -c rm x", "/bin/sh -c rm x", "sh -c rm x", "rm x"}},
      {"script out.log -c 'rm x'", {"script out.log -c rm x", "sh -c rm x", "rm x"}},
      {"watch 'rm x; ls'", {"watch rm x; ls", "sh -c rm x; ls", "rm x", "ls"}},
      {"sudo -s 'rm x'", {"sudo -s rm x", "rm x"}},
      {"gdb -ex '!rm x' ./prog", {"gdb -ex !rm x ./prog", "sh -c rm x", "rm x", "./prog", "prog"}},
      {"npx --package=cowsay -c 'cowsay hi'", {"npx --package=cowsay -c cowsay hi", "sh -c cowsay hi", "cowsay hi"}},
      // A shell reading the null device as its input runs nothing.
      {"su - root", {"su - root", "sh"}},
      {"newgrp users", {"newgrp users", "sh"}},
      // find's actions, and env -S splitting its text as env does.
      {"find . -name '*.tmp' -exec rm -f {} \\;", {"find . -name *.tmp -exec rm -f {} ;", "rm -f {}"}},
      {"env -S 'A=1 rm -f x'", {"env -S A=1 rm -f x", "rm -f x"}},
      {"env -S'rm\\_x'", {"env -Srm\\_x", "rm x"}},
      {"env -S \"rm\\_-f x\"", {"env -S rm\\_-f x", "rm -f x"}},
  };
  for (const auto& c : cases) {
    const ShellReading seen = reading_of(c.line);
    EXPECT_EQ(seen.commands, c.want) << c.line;
    // An option that is not recognised leaves a reason, so an empty one shows that the wrapper's
    // options were understood and not merely skipped.
    EXPECT_EQ(seen.unknown, "") << c.line;
  }
}

// Compares only the reason, not the commands found on the way. The reasons fall into a few kinds:
// a program name that is not fixed, a script that is not literal, a shell fed by output that
// cannot be foreseen, options that are not recognised, and text that cannot be parsed.
TEST(ShellCommands, SaysWhyAProgramCannotBeKnown) {
  struct Case {
    std::string line, unknown;
  };
  // Small differences choose the reason. When $cmd is the whole text of eval, the text itself is
  // unknown; in "$cmd x" there is a command to read, and only its program is unknown. "cat x - |
  // sh" fails where cat with plain file names does not, because "-" passes on cat's own input. The
  // word is quoted without its quotes or line continuations, so a split ${x} is shown joined.
  const Case cases[] = {
      {"read -r x; $x a", "a variable or substitution names the program: $x"},
      {"\"$x\" a", "a variable or substitution names the program: $x"},
      {"$(echo rm) x", "a variable or substitution names the program: $(echo rm)"},
      {"`echo rm` x", "a variable or substitution names the program: `echo rm`"},
      {"${x}rm x", "a variable or substitution names the program: ${x}rm"},
      {"$\\\n{x} a", "a variable or substitution names the program: ${x}"},
      {"/bin/r[m] x", "a glob or brace expansion names the program: /bin/r[m]"},
      {"{rm,x}", "a glob or brace expansion names the program: {rm,x}"},
      {"/bin/r? x", "a glob or brace expansion names the program: /bin/r?"},
      {"\"$@\"", "a variable or substitution names the program: $@"},
      {"./node_modules/.bin/*lint*", "a glob or brace expansion names the program: ./node_modules/.bin/*lint*"},
      {"$CC -c a.c", "a variable or substitution names the program: $CC"},  // no environment known
      {"shopt -s nullglob; ./t*/demo",
       "a glob names the program, and the line may make a glob that matches nothing vanish: ./t*/demo"},
      {"eval \"$cmd\"", "the text of eval is not literal: $cmd"},
      {"eval \"$cmd x\"", "a variable or substitution names the program: $cmd"},
      {"sh -c \"$1\"", "the script of sh -c is not literal: $1"},
      {"echo x | xargs sh -c", "sh -c is given its script only as it runs"},
      {"xargs -I% sh -c 'rm %'", "a script holds text only known as it runs: rm %"},
      {"bash <<< \"$s\"", "the here-string to bash is not literal: $s"},
      {"sh <<E\n$s\nE", "the here-document to sh is not literal: $s"},
      {"sh <<E\n$s\nrm x\nE", "a variable or substitution names the program: $s"},
      {"curl -s x | sh", "sh reads its commands from the output of curl"},
      {"sh < <(cat x)", "sh reads its commands from the output of a process substitution"},
      {"cat x - | sh", "sh reads its commands from the output of cat"},
      {"exec < x; sh", "sh reads its commands from its input"},
      {"echo 'rm x' | xargs -a list sh", "sh reads its commands from the output of echo"},
      {"bash \"$f\" < x", "bash runs a file whose name is not known, which may be its input: $f"},
      {"env $opts rm x", "a variable or substitution names the program: $opts"},
      {"env -S \"$s\" x", "env -S with a string that is not literal: $s"},
      {"trap \"$a\" EXIT", "the action of trap is not literal: $a"},
      {"alias r=\"$x\"", "the value of alias is not literal: $x"},
      {"PS4=\"$x\" bash -x", "the value of PS4 is code the shell may run, and it is not literal: PS4=$x"},
      {"BASH_CMDS[ls]=$p", "BASH_CMDS is given a value that is not literal: BASH_CMDS[ls]=$p"},
      {"git -c \"$k\" p", "git is given configuration that is not literal, which may make p an alias"},
      {"timeout --bogus 5 rm x", "timeout is given an option this check does not know: --bogus"},
      {"echo 'unterminated", "the command cannot be read: unterminated single quote"},
      {"if true; then rm x", "the command cannot be read: the command ends before 'fi'"},
      {"ls )", "the command cannot be read: unexpected ')'"},
      {"sh -c 'echo \"'", "the command cannot be read: unterminated double quote"},
  };
  for (const auto& c : cases) EXPECT_EQ(reading_of(c.line).unknown, c.unknown) << c.line;
  // The length is given because a string built from the literal alone would end at the NUL and
  // leave just "ls". Seven bytes are two for "ls", one for the NUL and four for "rm x".
  EXPECT_EQ(reading_of(std::string("ls\0rm x", 7)).unknown, "the command cannot be read: it holds a NUL byte");
}

// The size case is one byte past the limit, since 1 << 20 is 1048576. The nesting cases use 70
// levels, clearly more than the 64 allowed, so they do not pin down the exact border.
TEST(ShellCommands, ReadsWithinItsBounds) {
  // Past a megabyte of text, or 64 levels of nesting, a line is not read.
  EXPECT_EQ(reading_of(std::string((1 << 20) + 1, 'a')).unknown,
            "the command cannot be read: it is longer than 1048576 bytes");
  std::string nested = "echo x";
  for (int i = 0; i < 70; ++i) nested = "$(" + nested + ")";
  EXPECT_EQ(reading_of(nested).unknown, "the command cannot be read: it nests more than 64 levels deep");
  // Here the depth comes from scripts and not from syntax: each eval has its remaining words read
  // as a new script. The same limit has to hold across those readings, or a flat line could nest
  // without end.
  std::string scripts = "rm x";
  for (int i = 0; i < 70; ++i) scripts = "eval " + scripts;
  EXPECT_EQ(reading_of(scripts).unknown, "the command cannot be read: it nests more than 64 levels deep");
  // Wrappers in a row add no nesting to the syntax, so a separate limit on commands that run one
  // another applies; twenty are well above its sixteen.
  std::string wrappers = "rm x";
  for (int i = 0; i < 20; ++i) wrappers = "nice " + wrappers;
  EXPECT_EQ(reading_of(wrappers).unknown, "more than 16 commands run one another");
  // Text that looks like arithmetic but is a subshell, at every level, is read
  // once per level, not again for every level around it.
  std::string retried = "x";
  // The space between the two closing brackets is what makes this a command substitution around a
  // subshell, although it opens like arithmetic. If each level were read twice, 21 levels would
  // mean about two million readings of the innermost one.
  for (int i = 0; i < 21; ++i) retried = "$((echo " + retried + ") )";
  const ShellReading seen = reading_of("echo " + retried);
  EXPECT_EQ(seen.unknown, "");
  // One echo for each of the 21 levels plus the outer one; the "x" in the middle is an argument
  // and not a command.
  EXPECT_EQ(seen.commands.size(), 22u);
  // A large ordinary line is read whole.
  std::string big = "cat <<'EOF'\n";
  // Each line has 17 bytes, so the body comes to 340000 bytes, within the size limit. The quoted
  // delimiter makes it plain text, so its substitutions and unclosed quotes must have no effect.
  for (int i = 0; i < 20000; ++i) big += "line $(x) `y` \"z\n";
  big += "EOF\nls";
  // If the body were expanded, x and y would appear in this list; the final ls shows that the
  // reading finds the end of the here-document and goes on.
  EXPECT_EQ(reading_of(big).commands, (ShellLines{"cat", "ls"}));
}

}  // namespace
}  // namespace uruz
