"""The git_worktree tool in a session whose agent may write files and manage
worktrees but not run a shell: whatever the model writes into the repository's
configuration, hooks or attributes, the tool's git runs none of it. And `list`
reads worktree paths that hold line feeds as one path each."""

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
