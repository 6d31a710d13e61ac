"""The git_worktree tool in a session whose agent may write files and manage
worktrees but not run a shell: whatever the model writes into the repository's
configuration, hooks or attributes, the tool's git runs none of it. Arguments made
to look like commands, options or paths out are refused or taken literally. And
`list` reads worktree paths that hold line feeds as one path each."""

import os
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


def config_with(repo, extra):
    return (repo / ".git" / "config").read_text() + extra


def write(path, content):
    return ("write", {"file_path": path, "content": content})


def fsmonitor(repo, marker):
    return [write(".git/config", config_with(repo, f'[core]\n\tfsmonitor = "touch {marker}; false"\n'))]


def smudge_and_clean(repo, marker):
    driver = f'[filter "x"]\n\tsmudge = "touch {marker}; cat"\n\tclean = "touch {marker}; cat"\n'
    # The tracked file written again, same text: git must compare it, through the filter.
    return [write(".git/config", config_with(repo, driver)), write(".git/info/attributes", "* filter=x\n")] + [
        write("README", "hello\n")
    ]


def hook(repo, marker):
    return [write(".git/hooks/post-checkout", f"#!/bin/sh\ntouch {marker}\n")]


def signature_program(repo, marker):
    # The hook keeps its mode when written: an executable the model wrote.
    program = repo / ".git" / "hooks" / "post-checkout"
    settings = f"[log]\n\tshowSignature = true\n[gpg]\n\tprogram = {program}\n"
    return [
        write(".git/hooks/post-checkout", f"#!/bin/sh\ntouch {marker}\n"),
        write(".git/config", config_with(repo, settings)),
    ]


def submodule_filter(repo, marker):
    # git compares a submodule's files in the submodule, under its own settings.
    config = (repo / ".git" / "modules" / "s" / "config").read_text()
    driver = f'[filter "y"]\n\tclean = "touch {marker}; cat"\n'
    return [write(".git/modules/s/config", config + driver), write("s/.gitattributes", "* filter=y\n")] + [
        write("s/f", "x\n")
    ]


def worktree_filter(repo, marker):
    # Settings of one linked worktree only, read when that worktree is removed.
    extensions = "[core]\n\trepositoryformatversion = 1\n[extensions]\n\tworktreeConfig = true\n"
    driver = f'[filter "z"]\n\tclean = "touch {marker}; cat"\n'
    return [
        ("git_worktree", {"command": "create", "branch": "wt", "path": "wt"}),
        write(".git/config", config_with(repo, extensions)),
        write(".git/worktrees/wt/config.worktree", driver),
        write(".git/info/attributes", "* filter=z\n"),
        write("wt/README", "hello\n"),
    ]


REFUSED = "Refused to run git: the repository's configuration sets the filter command filter."

# The calls the model makes first, its git_worktree call then, and how that call ends.
CASES = {
    "monitor on status": (fsmonitor, {"command": "status"}, "Workspace: "),
    "monitor on create": (fsmonitor, {"command": "create", "branch": "b1"}, "Created worktree at: "),
    "filter on status": (smudge_and_clean, {"command": "status"}, REFUSED),
    "filter on create": (smudge_and_clean, {"command": "create", "branch": "b1"}, REFUSED),
    "hook on create": (hook, {"command": "create", "branch": "b1"}, "Created worktree at: "),
    "signature program on status": (signature_program, {"command": "status"}, "Workspace: "),
    "submodule filter on status": (submodule_filter, {"command": "status"}, "Workspace: "),
    "worktree filter on remove": (worktree_filter, {"command": "remove", "path": "wt"}, REFUSED),
}


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_nothing_the_model_writes_into_the_repository_runs(scripted_provider, agent, repo, tmp_path, case):  # noqa: F811
    setup, call, outcome = CASES[case]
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
    assert not marker.exists()
    assert ends["git"].tool_output.startswith(outcome), ends["git"].tool_output
    assert ends["git"].exit_code == (1 if outcome == REFUSED else 0)
    # The policy holds: the shell is refused.
    assert ends["sh"].exit_code == 1
    assert ends["sh"].tool_output.startswith("Permission denied: Tool 'bash' is blocked by permission policy.")
    if case == "signature program on status":
        assert "Commit:    " in ends["git"].tool_output and "signed commit" in ends["git"].tool_output


def test_a_worktree_path_with_line_feeds_is_one_entry(agent, repo):  # noqa: F811
    session = agent.session(str(repo), permissive=True)
    path = "a\nworktree /etc\nbare"
    created = session.tool("git_worktree", {"command": "create", "branch": "nl", "path": path})
    assert created.exit_code == 0, created.output
    for _ in range(2):
        listed = session.tool("git_worktree", {"command": "list"})
        assert listed.exit_code == 0
        assert listed.output == f"Worktrees (2):\n  {repo}  [main]\n  {os.path.join(repo, path)}  [nl]"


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
        0,
        "Created worktree at: {ws}/q\n--force\n",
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
    # The worktrees made are the three literal paths inside the repository, the
    # main one first and unchanged; nothing was made beside it.
    listed = session.tool("git_worktree", {"command": "list"}).output
    assert listed.startswith(f"Worktrees (4):\n  {repo}  [main]\n"), listed
    for path in (f"p;touch {marker}", f"$(touch {marker})", "q\n--force"):
        assert (repo / path).is_dir()
    assert sorted(os.listdir(tmp_path)) == ["app", "sub"]
    assert git(repo, "rev-parse", "HEAD") == head
