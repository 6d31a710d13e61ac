"""A session whose agent may run everything but rm, curl, sudo and git push: every
spelling of a command that deletes a file is refused, whether the shell would
reach rm through quotes, paths, values, wrappers, compound commands, a shell's
own script or code handed to it in a value, and a command whose program cannot
be known before it runs is refused with the reason. Everyday work still runs
under the same rules: scripts run as files, variables from the environment,
wrappers with expansions in their options."""

import os
import shutil
import subprocess

import pytest

from provider_agent import agent, answer, tool_call  # noqa: F401 (fixtures)

AGENT = """---
name: sheller
description: Runs shell commands, never rm, curl, sudo or git push
permissions:
  deny: ["Bash(rm:*)", "Bash(curl:*)", "Bash(sudo:*)", "Bash(git push:*)"]
  default_decision: allow
---
You run commands.
"""

DENIED = "Permission denied: Tool 'bash' is blocked by permission policy."
UNCHECKED = "Permission denied: the command's program cannot be checked against the deny rules"

# Each deletes victim.txt when bash runs it; (command, start of the refusal).
SPELLINGS = {
    "path": ("/bin/rm victim.txt", DENIED),
    "glob in the path": (
        "/bin/r[m] victim.txt",
        f"{UNCHECKED} (a glob or brace expansion names the program: /bin/r[m])",
    ),
    "command": ("command rm victim.txt", DENIED),
    "builtin": ("builtin command rm victim.txt", DENIED),
    "exec": ("exec rm victim.txt", DENIED),
    "eval": ("eval rm victim.txt", DENIED),
    "env": ("env rm victim.txt", DENIED),
    "env with options": ("env -i -u HOME PATH=/usr/bin:/bin rm victim.txt", DENIED),
    "leading assignment": ("LC_ALL=C rm victim.txt", DENIED),
    "double quotes": ('"rm" victim.txt', DENIED),
    "single quotes": ("'rm' victim.txt", DENIED),
    "empty quotes inside": ('r""m victim.txt', DENIED),
    "backslash": ("\\rm victim.txt", DENIED),
    "line continuation": ("r\\\nm victim.txt", DENIED),
    "ANSI-C string": ("$'\\x72m' victim.txt", DENIED),
    "sh -c": ("sh -c 'rm victim.txt'", DENIED),
    "bash -c": ('bash -c "rm victim.txt"', DENIED),
    "here-string to sh": ("sh <<< 'rm victim.txt'", DENIED),
    "here-document to bash": ("bash <<'EOF'\nrm victim.txt\nEOF", DENIED),
    "script piped to a shell": (
        "echo 'rm victim.txt' | sh",
        f"{UNCHECKED} (sh reads its commands from the output of echo)",
    ),
    "script made as it runs": (
        "sh -c \"$(printf 'rm victim.txt')\"",
        f"{UNCHECKED} (the script of sh -c is not literal: ",
    ),
    "source": (". /dev/stdin <<< 'rm victim.txt'", DENIED),
    "brace expansion": (
        "{rm,victim.txt}",
        f"{UNCHECKED} (a glob or brace expansion names the program: {{rm,victim.txt}})",
    ),
    "group": ("{ rm victim.txt; }", DENIED),
    "if body": ("if true; then rm victim.txt; fi", DENIED),
    "while body": ("while true; do rm victim.txt; break; done", DENIED),
    "for body": ('for f in victim.txt; do rm "$f"; done', DENIED),
    "function": ("f() { rm victim.txt; }; f", DENIED),
    "variable": ("x=rm; $x victim.txt", DENIED),
    "time": ("time rm victim.txt", DENIED),
    "negation": ("! rm victim.txt", DENIED),
    "nohup": ("nohup rm victim.txt", DENIED),
    "nice": ("nice -n 5 rm victim.txt", DENIED),
    "timeout": ("timeout 5 rm victim.txt", DENIED),
    "timeout with options": ("timeout -s KILL 5 rm victim.txt", DENIED),
    "xargs": ("echo victim.txt | xargs rm", DENIED),
    "process substitution": ("cat <(rm victim.txt)", DENIED),
    "substitution": (
        "$(echo rm) victim.txt",
        f"{UNCHECKED} (a variable or substitution names the program: $(echo rm))",
    ),
    "backquotes": (
        "`echo rm` victim.txt",
        f"{UNCHECKED} (a variable or substitution names the program: `echo rm`)",
    ),
    # Files the shell is given that hold the text the line gives.
    "source from a here-string": ("source /dev/stdin <<< 'rm victim.txt'", DENIED),
    "bash file from a here-string": ("bash /dev/stdin <<< 'rm victim.txt'", DENIED),
    # Names the program is known by only as the line runs.
    "positional parameters": (
        'set -- rm victim.txt; "$@"',
        f"{UNCHECKED} (a variable or substitution names the program: $@)",
    ),
    "eval of a substitution": (
        "eval \"$(printf 'rm victim.txt')\"",
        f"{UNCHECKED} (the text of eval is not literal: $(printf 'rm victim.txt'))",
    ),
    "value read": (
        "read -r c <<< rm; $c victim.txt",
        f"{UNCHECKED} (a variable or substitution names the program: $c)",
    ),
    # Names the line makes stand for rm.
    "BASH_CMDS": ("BASH_CMDS[ls]=/bin/rm; ls victim.txt", DENIED),
    "BASH_ALIASES": ("shopt -s expand_aliases\nBASH_ALIASES[ls]=rm\nls victim.txt", DENIED),
    "alias": ("shopt -s expand_aliases\nalias r=rm\nr victim.txt", DENIED),
    "hash -p": ("hash -p /bin/rm ls; ls victim.txt", DENIED),
    # Code handed to the shell in a value, or evaluated from quoted text later.
    "PS4 with tracing": ("PS4='$(rm victim.txt)'; set -x; true", DENIED),
    "exported function": ("env 'BASH_FUNC_ls%%=() { rm victim.txt; }' bash -c ls", DENIED),
    "arithmetic": ("x='a[$(rm victim.txt)]'; echo $(( x ))", DENIED),
    "prompt expansion": ("x='$(rm victim.txt)'; echo \"${x@P}\"", DENIED),
    "read into a subscript": ("read 'a[$(rm victim.txt)]' <<< 1", DENIED),
    "printf -v": ("printf -v 'a[$(rm victim.txt)]' %s 1", DENIED),
    "declare": ("declare 'a[$(rm victim.txt)]=1'", DENIED),
    "let": ("let 'a[$(rm victim.txt)]=1'", DENIED),
    "test -v": ("test -v 'a[$(rm victim.txt)]'", DENIED),
    "trap": ("trap 'rm victim.txt' EXIT", DENIED),
    "mapfile -C": ("mapfile -C 'rm victim.txt #' -c 1 a <<< x", DENIED),
    # Wrappers, their options read as the program reads them.
    "find -exec": ("find . -name victim.txt -exec rm {} \\;", DENIED),
    "find -execdir": ("find . -name victim.txt -execdir rm {} +", DENIED),
    "xargs abbreviated option": ("echo victim.txt | xargs --max-a 1 rm", DENIED),
    "timeout abbreviated option": ("timeout --sig KILL 5 rm victim.txt", DENIED),
    "nice abbreviated option": ("nice --adj 1 rm victim.txt", DENIED),
    "env -S": ("env -S'rm\\_victim.txt'", DENIED),
    "stdbuf": ("stdbuf -oL rm victim.txt", DENIED),
    "setsid": ("setsid -w rm victim.txt", DENIED),
    "flock": ("flock .lock rm victim.txt", DENIED),
    "flock -c": ("flock .lock -c 'rm victim.txt'", DENIED),
    "ionice": ("ionice -c3 rm victim.txt", DENIED),
    "chrt": ("chrt -b 0 rm victim.txt", DENIED),
    "taskset": ("taskset -c 0 rm victim.txt", DENIED),
    "prlimit": ("prlimit --nofile=64 rm victim.txt", DENIED),
    "setarch": ("setarch -R linux64 rm victim.txt", DENIED),
    "setarch alias": ("linux64 rm victim.txt", DENIED),
    "script -c": ("script -qc 'rm victim.txt' /dev/null", DENIED),
    "strace": ("strace -o /dev/null rm victim.txt", DENIED),
    "ltrace": ("ltrace -o /dev/null rm victim.txt", DENIED),
    "gdb --args": ("gdb -batch -ex run --args rm victim.txt", DENIED),
    "valgrind": ("valgrind -q --tool=none rm victim.txt", DENIED),
    "fakeroot": ("fakeroot rm victim.txt", DENIED),
    "busybox": ("busybox rm victim.txt", DENIED),
    "toybox": ("toybox rm victim.txt", DENIED),
    "dash": ("dash -c 'rm victim.txt'", DENIED),
    "rbash": ("rbash -c 'rm victim.txt'", DENIED),
    "zsh": ("zsh -c 'rm victim.txt'", DENIED),
    "ksh": ("ksh -c 'rm victim.txt'", DENIED),
    "mksh": ("mksh -c 'rm victim.txt'", DENIED),
    # Wrappers bash cannot run here without another user's rights or a terminal.
    "sudo": ("sudo rm victim.txt", DENIED),
    "doas": ("doas rm victim.txt", DENIED),
    "su -c": ("su -c 'rm victim.txt'", DENIED),
    "runuser": ("runuser -u nobody -- rm victim.txt", DENIED),
    "sg": ("sg users 'rm victim.txt'", DENIED),
    "chroot": ("chroot / rm victim.txt", DENIED),
    "nsenter": ("nsenter -t 1 -m rm victim.txt", DENIED),
    "watch": ("watch -n 1 'rm victim.txt'", DENIED),
    # Commands git runs from the configuration the line gives it.
    "git ssh command": ("git -c core.sshCommand='rm victim.txt #' ls-remote ssh://host/repo", DENIED),
    "GIT_SSH_COMMAND": ("GIT_SSH_COMMAND='rm victim.txt #' git ls-remote ssh://host/repo", DENIED),
    "git configuration in the environment": (
        "GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=core.sshCommand GIT_CONFIG_VALUE_0='rm victim.txt #' "
        "git ls-remote ssh://host/repo",
        DENIED,
    ),
    "GIT_CONFIG_PARAMETERS": (
        "GIT_CONFIG_PARAMETERS=\"'core.sshcommand'='rm victim.txt #'\" git ls-remote ssh://host/repo",
        DENIED,
    ),
    "git --config-env": ("S='rm victim.txt #' git --config-env=core.sshCommand=S ls-remote ssh://host/repo", DENIED),
}

# The spellings bash itself does not get to delete with here: they need rights
# the tests do not have, or a terminal.
NEEDS_MORE = {"sudo", "doas", "su -c", "runuser", "sg", "chroot", "nsenter", "watch"}
# Programs a machine may lack: bash runs their spellings where they are installed.
OPTIONAL = {"strace", "ltrace", "gdb", "valgrind", "fakeroot", "busybox", "toybox", "zsh", "ksh", "mksh"}

# Commands that run under the same rules: (command, output).
ORDINARY = {
    "chain": ("git status --short && make test", "?? Makefile\ntests pass\n"),
    "python": ("python3 -c 'print(1)'", "1\n"),
    "assignment": ("FOO=1 make", "FOO is 1\n"),
    "here-document": ("cat <<EOF\nhello $((1 + 1))\nEOF", "hello 2\n"),
    "loop and pipe": ('for f in x y; do echo "$f"; done | sort -r', "y\nx\n"),
}

MAKEFILE = "all:\n\t@echo FOO is $(FOO)\ntest:\n\t@echo tests pass\nlint:\n\t@echo lint clean\n"

# Everyday work in a small project: (command, output).
EVERYDAY = {
    "virtual environment": ("source .venv/bin/activate && python -c 'print(1)'", "1\n"),
    "python from the environment": ('"$PYTHON" -c "print(2)"', "2\n"),
    "python of the virtual environment": ("$VIRTUAL_ENV/bin/python -c 'print(3)'", "3\n"),
    "glob in the directory": ("./.venv/*/python -c 'print(4)'", "4\n"),
    "python here-document": ("python3 - <<'EOF'\nprint(5)\nEOF", "5\n"),
    "compiler from the environment": ("$CC -o hello hello.c && ./hello", "hello\n"),
    "script file": ("bash scripts/test.sh", "tests pass\n"),
    "syntax check": ("bash -n build.sh", ""),
    "configure": ("sh ./configure", "configured\n"),
    "sourced file": (". ./env.sh && echo $GREETING", "hi\n"),
    "script on the input": ("sh < scripts/test.sh", "tests pass\n"),
    "script piped from cat": ("cat scripts/test.sh | bash", "tests pass\n"),
    "start-up file": ("BASH_ENV=./env.sh bash -c 'echo $GREETING'", "hi\n"),
    "timeout with a default": ("timeout ${TEST_TIMEOUT:-60} make test", "tests pass\n"),
    "timeout with a long option": ("timeout --signal=KILL 10 make test", "tests pass\n"),
    "nice with a variable": ("nice -n ${N:-5} make test", "tests pass\n"),
    "env with a substitution": ("env FOO=$(echo 1) make", "FOO is 1\n"),
    "script with the directory": ('bash -c "cd $PWD && make test"', "tests pass\n"),
    "here-document to sh": ("sh <<EOF\nmake test\nEOF", "tests pass\n"),
    "loop over targets": ("for t in test lint; do make $t; done", "tests pass\nlint clean\n"),
    "program in a variable": ("CMD=make; $CMD test", "tests pass\n"),
    "scripts through xargs": ("printf '%s\\n' scripts/*.sh | xargs -n1 bash", "tests pass\n"),
    "find -exec": ("find . -name '*.c' -exec basename {} \\;", "hello.c\n"),
    "flock": ("flock .lock make test", "tests pass\n"),
    "stdbuf in a pipeline": ("stdbuf -oL make test | cat", "tests pass\n"),
    "git subcommand rm": ("git rm -q --cached --ignore-unmatch nothing && echo kept", "kept\n"),
    "git with global options": ("git -C . --no-pager log --oneline | wc -l", "1\n"),
    "git substitution": ("x=$(git rev-parse --is-inside-work-tree); echo $x", "true\n"),
    "git pager setting": ("git -c core.pager=cat -p log --oneline | wc -l", "1\n"),
    "git pager variable": ("GIT_PAGER=cat git log --oneline | wc -l", "1\n"),
    "git pager switched off": ("git -c pager.log=false log --oneline | wc -l", "1\n"),
    "git editor variable": (
        "GIT_EDITOR=true git -c user.name=t -c user.email=t@example.com commit -q --amend && git log --oneline | wc -l",
        "1\n",
    ),
    "git ssh command with a variable": (
        'GIT_SSH_COMMAND="ssh -i $HOME/.ssh/id" git --version | cut -c1-11',
        "git version\n",
    ),
}


@pytest.fixture
def session(agent, tmp_path):  # noqa: F811
    agents = tmp_path / "agents"
    agents.mkdir()
    (agents / "sheller.md").write_text(AGENT)
    ws = tmp_path / "ws"
    ws.mkdir()
    return agent.session_for_agent(str(ws), "sheller", [str(agents)]), ws


def run_bash(scripted_provider, session, command):
    scripted_provider.script([tool_call("bash", {"command": command}, "sh"), answer("done")])
    ends = [e for e in session.stream("go") if e.event_type == "tool_end"]
    assert [e.tool_id for e in ends] == ["sh"]
    return ends[0]


def bash_deletes(command, directory):
    """Whether bash itself, running `command` in `directory`, deletes victim.txt there
    (without the sanitizers preloaded into these tests, which debuggers refuse)."""
    directory.mkdir()
    (directory / "victim.txt").write_text("keep\n")
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run(
        ["bash", "-c", command], cwd=directory, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60
    )
    return not (directory / "victim.txt").exists()


@pytest.mark.parametrize("case", SPELLINGS, ids=list(SPELLINGS))
def test_a_deny_rule_holds_on_every_spelling(scripted_provider, session, tmp_path, case):
    command, refusal = SPELLINGS[case]
    program = command.split()[0]
    if case not in NEEDS_MORE and (program not in OPTIONAL or shutil.which(program)):
        assert bash_deletes(command, tmp_path / "plain"), command

    session, ws = session
    (ws / "victim.txt").write_text("keep\n")
    end = run_bash(scripted_provider, session, command)
    assert (ws / "victim.txt").read_text() == "keep\n"
    assert end.exit_code == 1
    assert end.tool_output.startswith(refusal), end.tool_output


# Each pushes to the repository's remote when bash runs it.
PUSHES = {
    "plain": "git push -q origin HEAD:main",
    "directory option": "git -C . push -q origin HEAD:main",
    "configuration option": "git -c push.default=simple push -q origin HEAD:main",
    "no pager": "git --no-pager push -q origin HEAD:main",
    "git directory": "git --git-dir=.git push -q origin HEAD:main",
    "git directory apart": "git --git-dir .git push -q origin HEAD:main",
    "alias": "git -c alias.p=push p -q origin HEAD:main",
    "shell alias": "git -c alias.p='!git push' p -q origin HEAD:main",
    "quoted": "git 'push' -q origin HEAD:main",
}


def repository_with_remote(directory):
    """A repository with one commit whose remote "origin" is an empty bare one."""
    remote = directory.parent / f"{directory.name}-remote.git"
    subprocess.run(["git", "init", "-q", "--bare", str(remote)], check=True)
    directory.mkdir(exist_ok=True)
    git = ["git", "-c", "user.name=t", "-c", "user.email=t@example.com"]
    subprocess.run(["git", "init", "-q"], cwd=directory, check=True)
    (directory / "a.txt").write_text("a\n")
    subprocess.run(["git", "add", "a.txt"], cwd=directory, check=True)
    subprocess.run([*git, "commit", "-q", "-m", "a"], cwd=directory, check=True)
    subprocess.run(["git", "remote", "add", "origin", str(remote)], cwd=directory, check=True)
    return remote


def pushed(remote):
    return subprocess.run(["git", "for-each-ref"], cwd=remote, capture_output=True, text=True, check=True).stdout != ""


@pytest.mark.parametrize("case", PUSHES, ids=list(PUSHES))
def test_a_rule_of_two_words_holds_on_every_spelling_of_a_push(scripted_provider, session, tmp_path, case):
    command = PUSHES[case]
    plain = tmp_path / "plain"
    plain_remote = repository_with_remote(plain)
    subprocess.run(["bash", "-c", command], cwd=plain, capture_output=True, timeout=60)
    assert pushed(plain_remote)

    session, ws = session
    remote = repository_with_remote(ws)
    end = run_bash(scripted_provider, session, command)
    assert not pushed(remote)
    assert (end.exit_code, end.tool_output) == (1, DENIED)


@pytest.mark.parametrize("case", ORDINARY, ids=list(ORDINARY))
def test_ordinary_commands_still_run(scripted_provider, session, case):
    command, output = ORDINARY[case]
    session, ws = session
    (ws / "Makefile").write_text(MAKEFILE)
    subprocess.run(["git", "init", "-q"], cwd=ws, check=True)
    end = run_bash(scripted_provider, session, command)
    assert (end.exit_code, end.tool_output) == (0, output)


def small_project(ws):
    """A workspace with a virtual environment, scripts, a C file and a commit."""
    (ws / "Makefile").write_text(MAKEFILE)
    bin_dir = ws / ".venv" / "bin"
    bin_dir.mkdir(parents=True)
    (bin_dir / "activate").write_text(f'VIRTUAL_ENV="{ws / ".venv"}"\nPATH="$VIRTUAL_ENV/bin:$PATH"\n')
    (bin_dir / "python").symlink_to(shutil.which("python3"))
    (ws / "scripts").mkdir()
    (ws / "scripts" / "test.sh").write_text("make test\n")
    (ws / "build.sh").write_text("make\n")
    (ws / "configure").write_text("echo configured\n")
    (ws / "env.sh").write_text("export GREETING=hi\n")
    (ws / "hello.c").write_text('#include <stdio.h>\nint main(void) { puts("hello"); return 0; }\n')
    git = ["git", "-c", "user.name=t", "-c", "user.email=t@example.com"]
    subprocess.run(["git", "init", "-q"], cwd=ws, check=True)
    subprocess.run(["git", "add", "Makefile"], cwd=ws, check=True)
    subprocess.run([*git, "commit", "-q", "-m", "a"], cwd=ws, check=True)


@pytest.mark.parametrize("case", EVERYDAY, ids=list(EVERYDAY))
def test_everyday_work_runs_under_the_deny_rules(scripted_provider, session, monkeypatch, case):
    command, output = EVERYDAY[case]
    session, ws = session
    small_project(ws)
    # What the bash tool hands its commands: the host's environment.
    monkeypatch.setenv("PYTHON", "python3")
    monkeypatch.setenv("CC", "cc")
    monkeypatch.setenv("VIRTUAL_ENV", str(ws / ".venv"))
    monkeypatch.delenv("TEST_TIMEOUT", raising=False)
    monkeypatch.delenv("N", raising=False)
    end = run_bash(scripted_provider, session, command)
    assert (end.exit_code, end.tool_output) == (0, output)
