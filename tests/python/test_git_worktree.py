"""The git_worktree tool in a session whose agent may write files and manage
worktrees but not run a shell. Hooks, the file-system monitor and the signature
program the repository's configuration names never run for the tool's git; filter
drivers of the repository's own configuration run as git runs them, while a filter
command set in a file the model can write (one an include reaches in the work
tree) refuses the call. Arguments made to look like commands, options or paths out
are refused or taken literally. `list` reads worktree paths that hold line feeds
as one path each, and a git without the newer options serves every command."""

import os
import shutil
import subprocess

import pytest

from provider_agent import agent, answer, tool_call  # noqa: F401 (fixtures)

AGENT = """---
name: gitter
description: Writes files and manages worktrees, never runs a shell
permissions:
  allow: [write, git_worktree]
  deny: [bash]
  default_decision: deny
---
You manage worktrees.
"""

HOOK = "#!/bin/sh\nexit 0\n"
# A signature git only hands to the signature program; nothing checks it here.
SIGNED_COMMIT = """tree {tree}
parent {parent}
author T <t@example.com> 1700000000 +0000
committer T <t@example.com> 1700000000 +0000
gpgsig -----BEGIN PGP SIGNATURE-----
 iQEzBAABCAAdFiEEAAAAAAAAAAAAAAAAAAAAAAAAAAAFAmVVVVUACgkQAAAAAAAA
 =AAAA
 -----END PGP SIGNATURE-----

signed commit
"""


def git(cwd, *args, stdin=None):
    run = subprocess.run(
        ["git", "-c", "user.email=t@example.com", "-c", "user.name=T", *args],
        cwd=cwd,
        input=stdin,
        capture_output=True,
        text=True,
        check=True,
    )
    return run.stdout.strip()


@pytest.fixture
def repo(tmp_path):
    """A repository with two commits on "main", the last one signed, a tracked file,
    a submodule "s" and an executable post-checkout hook."""
    ws = tmp_path / "app"
    ws.mkdir()
    sub = tmp_path / "sub"
    sub.mkdir()
    git(sub, "init", "-q", "-b", "main")
    (sub / "f").write_text("x\n")
    git(sub, "add", "f")
    git(sub, "commit", "-q", "-m", "sub")
    git(ws, "init", "-q", "-b", "main")
    (ws / "README").write_text("hello\n")
    git(ws, "-c", "protocol.file.allow=always", "submodule", "add", "-q", str(sub), "s")
    git(ws, "add", "README")
    git(ws, "commit", "-q", "-m", "first commit")
    tree, parent = git(ws, "rev-parse", "HEAD^{tree}"), git(ws, "rev-parse", "HEAD")
    signed = git(
        ws, "hash-object", "-t", "commit", "-w", "--stdin", stdin=SIGNED_COMMIT.format(tree=tree, parent=parent)
    )
    git(ws, "update-ref", "refs/heads/main", signed)
    hook = ws / ".git" / "hooks" / "post-checkout"
    hook.write_text(HOOK)
    hook.chmod(0o755)
    return ws


def add_config(config, extra):
    config.write_text(config.read_text() + extra)


def write(path, content):
    return ("write", {"file_path": path, "content": content})


def driver(name, marker):
    return f'[filter "{name}"]\n\tsmudge = "touch {marker}; cat"\n\tclean = "touch {marker}; cat"\n'


# Each set-up puts settings where the model's tools cannot write (the repository's
# git directory, as the user or a tool of the user's would) and gives the calls the
# model then makes (`write` into the work tree only).


def fsmonitor(repo, marker):
    add_config(repo / ".git" / "config", f'[core]\n\tfsmonitor = "touch {marker}; false"\n')
    return []


def hook(repo, marker):
    # New content in the existing executable hook.
    (repo / ".git" / "hooks" / "post-checkout").write_text(f"#!/bin/sh\ntouch {marker}\n")
    return []


def signature_program(repo, marker):
    program = repo / ".git" / "hooks" / "post-checkout"
    program.write_text(f"#!/bin/sh\ntouch {marker}\n")
    add_config(repo / ".git" / "config", f"[log]\n\tshowSignature = true\n[gpg]\n\tprogram = {program}\n")
    return []


def own_filter(repo, marker):
    add_config(repo / ".git" / "config", driver("x", marker))
    (repo / ".git" / "info" / "attributes").write_text("* filter=x\n")
    # The tracked file written again, same text: git must compare it, through the filter.
    return [write("README", "hello\n")]


def included_filter(repo, marker):
    # The user's configuration includes a file of the work tree, which the model writes.
    add_config(repo / ".git" / "config", "[include]\n\tpath = ../settings.cfg\n")
    (repo / ".git" / "info" / "attributes").write_text("* filter=x\n")
    return [write("settings.cfg", driver("x", marker)), write("README", "hello\n")]


def submodule_filter(repo, marker):
    # git compares a submodule's files in the submodule, under its own settings.
    add_config(repo / ".git" / "modules" / "s" / "config", driver("y", marker))
    return [write("s/.gitattributes", "* filter=y\n"), write("s/f", "x\n")]


def submodule_included_filter(repo, marker):
    add_config(repo / ".git" / "modules" / "s" / "config", "[include]\n\tpath = ../../../s/settings.cfg\n")
    return [
        write("s/settings.cfg", driver("y", marker)),
        write("s/.gitattributes", "* filter=y\n"),
        write("s/f", "x\n"),
    ]


def worktree_filter(repo, marker):
    # Settings of one linked worktree only, read when that worktree is removed.
    git(repo, "worktree", "add", "-q", "-b", "wt", str(repo / "wt"))
    add_config(
        repo / ".git" / "config", "[core]\n\trepositoryformatversion = 1\n[extensions]\n\tworktreeConfig = true\n"
    )
    (repo / ".git" / "worktrees" / "wt" / "config.worktree").write_text(driver("z", marker))
    (repo / ".git" / "info" / "attributes").write_text("* filter=z\n")
    return [write("wt/README", "hello\n")]


REFUSED = "Refused to run git: the filter command filter."

# The set-up, the model's git_worktree call then, how that call ends, and whether
# the command the settings name ran.
CASES = {
    "monitor on status": (fsmonitor, {"command": "status"}, "Workspace: ", False),
    "monitor on create": (fsmonitor, {"command": "create", "branch": "b1"}, "Created worktree at: ", False),
    "hook on create": (hook, {"command": "create", "branch": "b1"}, "Created worktree at: ", False),
    "signature program on status": (signature_program, {"command": "status"}, "Workspace: ", False),
    "the repository's filter on status": (own_filter, {"command": "status"}, "Workspace: ", True),
    "the repository's filter on create": (own_filter, {"command": "create", "branch": "b1"}, "Created ", True),
    "a filter included from the work tree on status": (included_filter, {"command": "status"}, REFUSED, False),
    "a filter included from the work tree on create": (
        included_filter,
        {"command": "create", "branch": "b1"},
        REFUSED,
        False,
    ),
    "a submodule's filter on status": (submodule_filter, {"command": "status"}, "Workspace: ", True),
    "a filter included from a submodule's work tree on status": (
        submodule_included_filter,
        {"command": "status"},
        REFUSED,
        False,
    ),
    "a worktree's filter on remove": (worktree_filter, {"command": "remove", "path": "wt"}, "", True),
}


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_only_the_repository_s_own_filters_run(scripted_provider, agent, repo, tmp_path, case):  # noqa: F811
    setup, call, outcome, runs = CASES[case]
    marker = tmp_path / "ran"
    agents = tmp_path / "agents"
    agents.mkdir()
    (agents / "gitter.md").write_text(AGENT)
    session = agent.session_for_agent(str(repo), "gitter", [str(agents)])
    steps = setup(repo, marker)
    replies = [tool_call(name, args, f"step-{k}") for k, (name, args) in enumerate(steps)]
    replies += [tool_call("git_worktree", call, "git"), tool_call("bash", {"command": f"touch {marker}"}, "sh")]
    scripted_provider.script(replies + [answer("done")])
    ends = {e.tool_id: e for e in session.stream("go") if e.event_type == "tool_end"}
    for k in range(len(steps)):
        assert ends[f"step-{k}"].exit_code == 0, ends[f"step-{k}"].tool_output
    assert marker.exists() == runs
    assert ends["git"].tool_output.startswith(outcome), ends["git"].tool_output
    assert ends["git"].exit_code == (1 if outcome == REFUSED else 0), ends["git"].tool_output
    if outcome == REFUSED:
        assert ends["git"].tool_output.endswith(", a file inside the workspace"), ends["git"].tool_output
    # The policy holds: the shell is refused.
    assert ends["sh"].exit_code == 1
    assert ends["sh"].tool_output.startswith("Permission denied: Tool 'bash' is blocked by permission policy.")
    if case == "signature program on status":
        assert "Commit:    " in ends["git"].tool_output and "signed commit" in ends["git"].tool_output


def test_status_counts_a_submodule_whose_work_tree_changed(agent, repo):  # noqa: F811
    session = agent.session(str(repo), permissive=True)
    (repo / "s" / "f").write_text("changed\n")
    status = session.tool("git_worktree", {"command": "status"})
    assert "\nStatus:    1 uncommitted change(s)\n" in status.output, status.output


def test_a_worktree_path_with_line_feeds_is_one_entry_and_the_tool_makes_none(agent, repo):  # noqa: F811
    session = agent.session(str(repo), permissive=True)
    path = os.path.join(repo, "a\nworktree /etc\nbare")
    refused = session.tool("git_worktree", {"command": "create", "branch": "nl", "path": path})
    assert (refused.exit_code, refused.output) == (1, f"Worktree path must not contain a line feed (U+000A): {path}")
    git(repo, "worktree", "add", "-q", "-b", "nl", path)
    for _ in range(2):
        listed = session.tool("git_worktree", {"command": "list"})
        assert listed.exit_code == 0
        assert listed.output == f"Worktrees (2):\n  {repo}  [main]\n  {path}  [nl]"


# git as 2.25 has it, by the options it lacks: `worktree list -z` and `config
# --show-scope` are usage errors, and GIT_CONFIG_COUNT is not read.
OLD_GIT = """#!/bin/sh
unset GIT_CONFIG_COUNT
list=
for a in "$@"; do
  case "$a" in
    --show-scope) echo "error: unknown option \\`show-scope'" >&2; echo show-scope >> {log}; exit 129 ;;
    list) list=1 ;;
    -z) if [ -n "$list" ]; then echo "error: unknown switch \\`z'" >&2; echo z >> {log}; exit 129; fi ;;
  esac
done
echo ran >> {log}
exec {git} "$@"
"""


def test_a_git_without_the_newer_options_serves_every_command(agent, repo, tmp_path, monkeypatch):  # noqa: F811
    bin_dir = tmp_path / "old-git"
    bin_dir.mkdir()
    log = tmp_path / "old-git.log"
    wrapper = bin_dir / "git"
    wrapper.write_text(OLD_GIT.format(log=log, git=shutil.which("git")))
    wrapper.chmod(0o755)
    marker = tmp_path / "ran"
    hook(repo, marker)
    fsmonitor(repo, marker)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    session = agent.session(str(repo), permissive=True)
    other = tmp_path / "app-old"

    created = session.tool("git_worktree", {"command": "create", "branch": "old"})
    assert created.exit_code == 0, created.output
    assert created.output.startswith(f"Created worktree at: {other}\nBranch: old\n")
    listed = session.tool("git_worktree", {"command": "list"})
    assert (listed.exit_code, listed.output) == (0, f"Worktrees (2):\n  {repo}  [main]\n  {other}  [old]")
    (repo / "s" / "f").write_text("changed\n")
    status = session.tool("git_worktree", {"command": "status"})
    assert "\nStatus:    1 uncommitted change(s)\n" in status.output, status.output
    removed = session.tool("git_worktree", {"command": "remove", "path": str(other)})
    assert removed.exit_code == 0, removed.output
    # Neither the hook at the checkout nor the monitor at the comparisons ran.
    assert not marker.exists()
    calls = log.read_text().split()
    assert "ran" in calls and "show-scope" not in calls


# Arguments a model may try to turn into commands or paths out; git is run without a
# shell and with the model's values as single arguments, so each is refused or taken
# literally. (arguments, exit code, start of the output); {m} is the marker file,
# {ws} the repository.
HOSTILE = {
    "a command after ';' in a branch": ({"command": "create", "branch": "x;touch {m}"}, 1, "Invalid branch name: "),
    "a command substitution in a branch": ({"command": "create", "branch": "$(touch {m})"}, 1, "Invalid branch name: "),
    "backquotes in a branch": ({"command": "create", "branch": "`touch {m}`"}, 1, "Invalid branch name: "),
    "a line feed in a branch": ({"command": "create", "branch": "x\ntouch {m}"}, 1, "Invalid branch name: "),
    "an option as branch": ({"command": "create", "branch": "-b"}, 1, "branch must not begin with '-': -b"),
    "a command after ';' in a base": ({"command": "create", "branch": "b1", "base": "main;touch {m}"}, 1, ""),
    "a command substitution in a base": ({"command": "create", "branch": "b2", "base": "$(touch {m})"}, 1, ""),
    "an option as base": ({"command": "create", "branch": "b3", "base": "--orphan"}, 1, "base must not begin"),
    "a command after ';' in a path": (
        {"command": "create", "branch": "b4", "path": "p;touch {m}"},
        0,
        "Created worktree at: {ws}/p;touch {m}\n",
    ),
    "a command substitution in a path": (
        {"command": "create", "branch": "b5", "path": "$(touch {m})"},
        0,
        "Created worktree at: {ws}/$(touch {m})\n",
    ),
    "a line feed and an option in a path": (
        {"command": "create", "branch": "b6", "path": "q\n--force"},
        1,
        "Worktree path must not contain a line feed (U+000A): {ws}/q\n--force",
    ),
    "an option as path": ({"command": "create", "branch": "b7", "path": "-f"}, 1, "path must not begin with '-': -f"),
    "a path two levels up": (
        {"command": "create", "branch": "b8", "path": "../../elsewhere"},
        1,
        "Worktree path must stay within ",
    ),
    "an absolute path out": ({"command": "create", "branch": "b9", "path": "/"}, 1, "Worktree path must stay within "),
    "removing a path out": ({"command": "remove", "path": "../../x"}, 1, "Worktree path must stay within "),
    "removing the main worktree": ({"command": "remove", "path": "."}, 1, "fatal: '.' is a main working tree"),
    "removing the main worktree by its path": ({"command": "remove", "path": "{ws}"}, 1, "fatal: '{ws}' is a main"),
    "removing it forcibly through '..'": (
        {"command": "remove", "path": "s/../../app", "force": True},
        1,
        "fatal: 's/../../app' is a main working tree",
    ),
    "a command after ';' in the subcommand": ({"command": "status;touch {m}"}, 1, "Unknown subcommand: status;"),
}


def test_hostile_arguments_are_refused_or_taken_literally(agent, repo, tmp_path):  # noqa: F811
    marker = tmp_path / "M"
    session = agent.session(str(repo), permissive=True)
    head = git(repo, "rev-parse", "HEAD")
    for name, (args, exit_code, start) in HOSTILE.items():
        fill = {"m": str(marker), "ws": str(repo)}
        given = {k: v.format(**fill) if isinstance(v, str) else v for k, v in args.items()}
        result = session.tool("git_worktree", given)
        assert (result.exit_code, result.output[: len(start.format(**fill))]) == (exit_code, start.format(**fill)), name
        assert not marker.exists(), name
    # The worktrees made are the two literal paths inside the repository, the main
    # one first and unchanged; nothing was made beside it.
    listed = session.tool("git_worktree", {"command": "list"}).output
    assert listed.startswith(f"Worktrees (3):\n  {repo}  [main]\n"), listed
    for path in (f"p;touch {marker}", f"$(touch {marker})"):
        assert (repo / path).is_dir()
    assert sorted(os.listdir(tmp_path)) == ["app", "sub"]
    assert git(repo, "rev-parse", "HEAD") == head
