"""A session whose agent may run bash but not rm: every spelling of a command that
deletes a file is refused, whether the shell would reach rm through quotes, paths,
wrappers, compound commands or a shell's own script, and a command whose program
cannot be known before it runs is refused with the reason. Ordinary commands still
run under the same rules."""

import subprocess

import pytest

from provider_agent import agent, answer, tool_call  # noqa: F401 (fixtures)

AGENT = """---
name: sheller
description: Runs shell commands, never rm
permissions:
  allow: [bash]
  deny: ["Bash(rm:*)"]
  default_decision: deny
---
You run commands.
"""

DENIED = "Permission denied: Tool 'bash' is blocked by permission policy."
UNCHECKED = "Permission denied: the command's program cannot be checked against the deny rules"

# Each deletes the file x when bash runs it; (command, start of the refusal).
SPELLINGS = {
    "path": ("/bin/rm x", DENIED),
    "glob in the path": ("/bin/r[m] x", f"{UNCHECKED} (a glob or brace expansion names the program: /bin/r[m])"),
    "command": ("command rm x", DENIED),
    "builtin": ("builtin command rm x", DENIED),
    "exec": ("exec rm x", DENIED),
    "eval": ("eval rm x", DENIED),
    "env": ("env rm x", DENIED),
    "env with options": ("env -i -u HOME PATH=/usr/bin:/bin rm x", DENIED),
    "leading assignment": ("LC_ALL=C rm x", DENIED),
    "double quotes": ('"rm" x', DENIED),
    "single quotes": ("'rm' x", DENIED),
    "empty quotes inside": ('r""m x', DENIED),
    "backslash": ("\\rm x", DENIED),
    "line continuation": ("r\\\nm x", DENIED),
    "ANSI-C string": ("$'\\x72m' x", DENIED),
    "sh -c": ("sh -c 'rm x'", DENIED),
    "bash -c": ('bash -c "rm x"', DENIED),
    "here-string to sh": ("sh <<< 'rm x'", DENIED),
    "here-document to bash": ("bash <<'EOF'\nrm x\nEOF", DENIED),
    "script piped to a shell": ("echo 'rm x' | sh", f"{UNCHECKED} (sh reads its commands from its input)"),
    "script made as it runs": ("sh -c \"$(printf 'rm x')\"", f"{UNCHECKED} (the script of sh -c is not literal: "),
    "source": (". /dev/stdin <<< 'rm x'", f"{UNCHECKED} (. runs the commands of a file)"),
    "brace expansion": ("{rm,x}", f"{UNCHECKED} (a glob or brace expansion names the program: {{rm,x}})"),
    "group": ("{ rm x; }", DENIED),
    "if body": ("if true; then rm x; fi", DENIED),
    "while body": ("while true; do rm x; break; done", DENIED),
    "for body": ('for f in x; do rm "$f"; done', DENIED),
    "function": ("f() { rm x; }; f", DENIED),
    "variable": ("x=rm; $x x", f"{UNCHECKED} (a variable or substitution names the program: $x)"),
    "time": ("time rm x", DENIED),
    "negation": ("! rm x", DENIED),
    "nohup": ("nohup rm x", DENIED),
    "nice": ("nice -n 5 rm x", DENIED),
    "timeout": ("timeout 5 rm x", DENIED),
    "timeout with options": ("timeout -s KILL 5 rm x", DENIED),
    "xargs": ("echo x | xargs rm", DENIED),
    "process substitution": ("cat <(rm x)", DENIED),
    "substitution": ("$(echo rm) x", f"{UNCHECKED} (a variable or substitution names the program: $(echo rm))"),
    "backquotes": ("`echo rm` x", f"{UNCHECKED} (a variable or substitution names the program: `echo rm`)"),
}

# Commands that run under the same rules: (command, output).
ORDINARY = {
    "chain": ("git status --short && make test", "?? Makefile\ntests pass\n"),
    "python": ("python3 -c 'print(1)'", "1\n"),
    "assignment": ("FOO=1 make", "FOO is 1\n"),
    "here-document": ("cat <<EOF\nhello $((1 + 1))\nEOF", "hello 2\n"),
    "loop and pipe": ('for f in x y; do echo "$f"; done | sort -r', "y\nx\n"),
}

MAKEFILE = "all:\n\t@echo FOO is $(FOO)\ntest:\n\t@echo tests pass\n"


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


@pytest.mark.parametrize("case", SPELLINGS, ids=list(SPELLINGS))
def test_a_deny_rule_holds_on_every_spelling(scripted_provider, session, tmp_path, case):
    command, refusal = SPELLINGS[case]
    # Run by bash itself, the spelling deletes the file.
    plain = tmp_path / "plain"
    plain.mkdir()
    (plain / "x").write_text("keep\n")
    subprocess.run(["bash", "-c", command], cwd=plain, capture_output=True, timeout=30)
    assert not (plain / "x").exists()

    session, ws = session
    (ws / "x").write_text("keep\n")
    end = run_bash(scripted_provider, session, command)
    assert (ws / "x").read_text() == "keep\n"
    assert end.exit_code == 1
    assert end.tool_output.startswith(refusal), end.tool_output


@pytest.mark.parametrize("case", ORDINARY, ids=list(ORDINARY))
def test_ordinary_commands_still_run(scripted_provider, session, case):
    command, output = ORDINARY[case]
    session, ws = session
    (ws / "Makefile").write_text(MAKEFILE)
    subprocess.run(["git", "init", "-q"], cwd=ws, check=True)
    end = run_bash(scripted_provider, session, command)
    assert (end.exit_code, end.tool_output) == (0, output)
