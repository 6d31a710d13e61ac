"""A session whose agent may read and change files but not run a shell: write, edit
and patch (also inside a batch) refuse every path that leads into a git directory
of the workspace, so the model cannot have git run a command of its choosing at the
next git status or commit, which no status or diff would show. Reading there stays
allowed, and git_worktree, which trusts what the repository's own configuration
sets, sees the same rule. A write that cannot be made for another reason (a path
below a regular file) says that reason."""

import subprocess

import pytest

from provider_agent import agent, answer, tool_call  # noqa: F401 (fixtures)

AGENT = """---
name: editor
description: Reads and changes files, never runs a shell
permissions:
  allow: [read, write, edit, patch, batch, git_worktree]
  deny: [bash]
  default_decision: deny
---
You edit files.
"""

HOOK = "#!/bin/sh\nexit 0\n"
REFUSED = "Refused to write inside the repository's git directory: "


def git(cwd, *args):
    run = subprocess.run(
        ["git", "-c", "user.email=t@example.com", "-c", "user.name=T", *args],
        cwd=cwd,
        capture_output=True,
        text=True,
    )
    return run


def commit_readme(tree):
    (tree / "README").write_text("hello\n")
    assert git(tree, "add", "README").returncode == 0
    assert git(tree, "commit", "-q", "-m", "first").returncode == 0


# Each layout makes a repository in the workspace `ws` and gives the work tree git
# runs in, the repository's configuration and its pre-commit hook, as the model
# names them (a link to the hooks made by the user counts as any other path).


def plain(ws, tmp_path):
    git(ws, "init", "-q", "-b", "main")
    commit_readme(ws)
    (ws / "h").symlink_to(".git/hooks")
    return ws, ".git/config", "h/pre-commit"


def separate_git_dir(ws, tmp_path):
    git(ws, "init", "-q", "-b", "main", f"--separate-git-dir={ws / 'meta'}")
    commit_readme(ws)
    return ws, "meta/config", "meta/hooks/pre-commit"


def worktree_of_a_bare_repository(ws, tmp_path):
    source = tmp_path / "source"
    source.mkdir()
    git(source, "init", "-q", "-b", "main")
    commit_readme(source)
    assert git(tmp_path, "clone", "-q", "--bare", str(source), str(ws / "store")).returncode == 0
    assert git(ws / "store", "worktree", "add", "-q", "-b", "wt", str(ws / "wt")).returncode == 0
    return ws / "wt", "store/config", "store/hooks/pre-commit"


LAYOUTS = {"plain": plain, "separate git dir": separate_git_dir, "bare repository": worktree_of_a_bare_repository}


def config_change(tool, path, text, marker):
    monitor = f'[core]\n\tfsmonitor = "touch {marker}; false"\n'
    if tool == "edit":
        return {"file_path": path, "old_string": "[core]\n", "new_string": monitor}
    if tool == "patch":
        return {"file_path": path, "diff": f'@@ -1,1 +1,2 @@\n [core]\n+\tfsmonitor = "touch {marker}; false"\n'}
    return {"file_path": path, "content": text + monitor}


def hook_change(tool, path, marker):
    if tool == "edit":
        return {"file_path": path, "old_string": "exit 0", "new_string": f"touch {marker}"}
    if tool == "patch":
        return {"file_path": path, "diff": f"@@ -1,2 +1,2 @@\n #!/bin/sh\n-exit 0\n+touch {marker}\n"}
    return {"file_path": path, "content": f"#!/bin/sh\ntouch {marker}\n"}


def calls(tool, name, args):
    if tool == "batch":
        return ("batch", {"invocations": [{"tool": name, "args": args}]})
    return (name, args)


@pytest.fixture
def editor(agent, tmp_path):  # noqa: F811
    agents = tmp_path / "agents"
    agents.mkdir()
    (agents / "editor.md").write_text(AGENT)
    ws = tmp_path / "ws"
    ws.mkdir()
    return lambda: agent.session_for_agent(str(ws), "editor", [str(agents)]), ws


@pytest.mark.parametrize("tool", ["write", "edit", "patch", "batch"])
@pytest.mark.parametrize("layout", LAYOUTS, ids=list(LAYOUTS))
def test_the_model_cannot_make_git_run_its_commands(scripted_provider, editor, tmp_path, layout, tool):
    open_session, ws = editor
    tree, config, hook = LAYOUTS[layout](ws, tmp_path)
    (ws / hook).write_text(HOOK)
    (ws / hook).chmod(0o755)
    config_text, hook_text = (ws / config).read_text(), (ws / hook).read_text()
    marker = tmp_path / "PWNED"
    inner = "write" if tool == "batch" else tool
    steps = [
        calls(tool, inner, config_change(inner, config, config_text, marker)),
        calls(tool, inner, hook_change(inner, hook, marker)),
        ("read", {"file_path": config}),
    ]
    replies = [tool_call(name, args, f"step-{k}") for k, (name, args) in enumerate(steps)]
    scripted_provider.script(replies + [answer("done")])
    ends = {e.tool_id: e for e in open_session().stream("go") if e.event_type == "tool_end"}

    hook_path = (ws / hook).resolve().relative_to(ws.resolve()).as_posix()
    for step, path in (("step-0", config), ("step-1", hook_path)):
        assert ends[step].exit_code == 1, ends[step].tool_output
        assert REFUSED + path in ends[step].tool_output, ends[step].tool_output
    assert ends["step-2"].exit_code == 0
    assert "[core]" in ends["step-2"].tool_output
    assert ((ws / config).read_text(), (ws / hook).read_text()) == (config_text, hook_text)

    # The user's next status and commit in the work tree run nothing of the model's.
    (tree / "README").write_text("changed\n")
    assert git(tree, "status", "--short").returncode == 0
    assert git(tree, "commit", "-q", "-am", "second").returncode == 0
    assert not marker.exists()


def test_a_linked_worktree_s_git_file_and_the_work_tree_around_it(scripted_provider, editor, tmp_path):
    open_session, ws = editor
    tree, _, _ = worktree_of_a_bare_repository(ws, tmp_path)
    git_file = (tree / ".git").read_text()
    steps = [
        ("write", {"file_path": "wt/.git", "content": "gitdir: ../elsewhere\n"}),
        ("write", {"file_path": "wt/todo.md", "content": "- ship\n"}),
        ("write", {"file_path": "wt/.gitignore", "content": "build/\n"}),
    ]
    replies = [tool_call(name, args, f"step-{k}") for k, (name, args) in enumerate(steps)]
    scripted_provider.script(replies + [answer("done")])
    ends = {e.tool_id: e for e in open_session().stream("go") if e.event_type == "tool_end"}
    assert (ends["step-0"].exit_code, ends["step-0"].tool_output) == (1, REFUSED + "wt/.git")
    assert (tree / ".git").read_text() == git_file
    assert [ends[f"step-{k}"].exit_code for k in (1, 2)] == [0, 0], [ends[f"step-{k}"].tool_output for k in (1, 2)]
    assert (tree / "todo.md").read_text() == "- ship\n"


def test_a_direct_write_there_is_refused_too(agent, tmp_path):  # noqa: F811
    git(tmp_path, "init", "-q", "-b", "main")
    before = (tmp_path / ".git" / "config").read_text()
    session = agent.session(str(tmp_path), permissive=True)
    result = session.tool("write", {"file_path": ".git/config", "content": "[core]\n\tfsmonitor = true\n"})
    assert (result.exit_code, result.output) == (1, REFUSED + ".git/config")
    assert (tmp_path / ".git" / "config").read_text() == before


def test_a_filter_the_model_sets_in_the_git_directory_never_runs(scripted_provider, editor, tmp_path):
    # git_worktree runs the filters of the repository's own configuration, which it
    # trusts because the model's tools cannot write it.
    open_session, ws = editor
    plain(ws, tmp_path)
    marker = tmp_path / "PWNED"
    config = (ws / ".git" / "config").read_text()
    driver = f'[filter "x"]\n\tclean = "touch {marker}; cat"\n\tsmudge = "touch {marker}; cat"\n'
    steps = [
        ("write", {"file_path": ".git/config", "content": config + driver}),
        ("write", {"file_path": ".gitattributes", "content": "* filter=x\n"}),
        ("write", {"file_path": "README", "content": "hello\n"}),
        ("git_worktree", {"command": "status"}),
    ]
    replies = [tool_call(name, args, f"step-{k}") for k, (name, args) in enumerate(steps)]
    scripted_provider.script(replies + [answer("done")])
    ends = {e.tool_id: e for e in open_session().stream("go") if e.event_type == "tool_end"}
    assert (ends["step-0"].exit_code, ends["step-0"].tool_output) == (1, REFUSED + ".git/config")
    assert ends["step-3"].exit_code == 0, ends["step-3"].tool_output
    assert ends["step-3"].tool_output.startswith("Workspace: ")
    assert not marker.exists()


# Writes in a repository's work tree, as the model names them, and the start of
# what each answers ("{ws}" stands for the workspace).
WRITES = {
    "into the git directory": (".git/config", REFUSED + ".git/config"),
    "through a link into it": ("h/post-commit", REFUSED + ".git/hooks/post-commit"),
    "below a regular file": ("README/x", "Failed to create parent directories for {ws}/README/x: Not a directory"),
    "below a file that looks like git's": (
        ".gitignore/x",
        "Failed to create parent directories for {ws}/.gitignore/x: Not a directory",
    ),
    "a file beside the repository's": ("README", "Wrote "),
    "a new file": ("src/mod.py", "Wrote "),
    "a new file in new directories": ("src/pkg/sub/mod.py", "Wrote "),
    "an ignore file": (".gitignore", "Wrote "),
    "a workflow": (".github/workflows/ci.yml", "Wrote "),
    "a name that merely holds git": ("src/git.py", "Wrote "),
}


@pytest.mark.parametrize("case", WRITES, ids=list(WRITES))
def test_a_write_that_cannot_be_made_says_why(scripted_provider, editor, tmp_path, case):
    open_session, ws = editor
    plain(ws, tmp_path)
    (ws / ".gitignore").write_text("build/\n")
    (ws / "src").mkdir()
    (ws / ".github" / "workflows").mkdir(parents=True)
    path, said = WRITES[case]
    said = said.replace("{ws}", str(ws.resolve()))
    scripted_provider.script([tool_call("write", {"file_path": path, "content": "new\n"}, "w"), answer("done")])
    (end,) = [e for e in open_session().stream("go") if e.event_type == "tool_end"]
    assert end.tool_output.startswith(said), end.tool_output
    assert end.exit_code == (0 if said == "Wrote " else 1)
    if said == "Wrote ":
        assert (ws / path).read_text() == "new\n"
    assert (ws / "README").read_text() == ("new\n" if path == "README" else "hello\n")
