"""Path rules and hook path patterns judge the path a file tool reaches, however the
model spells it: a link made into a denied directory does not open it, a glob's
search root counts with its pattern, and a hook's path pattern matches the path as
the call gives it and as the checker spells it ("./x", "d/../x" and the absolute
path read "x"), written relative, absolute or with "./", while its payload keeps
the model's arguments; a session opened through a link to its workspace is named
by either path. A link put in place after a call was admitted is caught on what the
tool opened."""

import threading

import pytest

from provider_agent import agent, answer, tool_call  # noqa: F401 (fixtures)

AGENT = """---
name: keeper
description: Works in the workspace, never in its secrets
permissions:
  allow: [read, write, edit, ls, grep, glob, "Bash(ln:*)"]
  deny: ["read(secrets/**)", "write(secrets/**)", "edit(secrets/**)", "ls(secrets/**)", "grep(** secrets**)",
         "glob(secrets/**)"]
  default_decision: deny
---
You keep secrets.
"""

SECRET = "SECRET-VALUE\n"


def denied(tool):
    return f"Permission denied: Tool '{tool}' is blocked by permission policy"


@pytest.fixture
def workspace(tmp_path):
    ws = tmp_path / "ws"
    (ws / "secrets" / "more").mkdir(parents=True)
    (ws / "secrets" / "key.txt").write_text(SECRET)
    (ws / "secrets" / "more" / "other.txt").write_text(SECRET)
    (ws / "docs").mkdir()
    (ws / "docs" / "readme.md").write_text("read me\n")
    return ws


@pytest.fixture
def keeper(agent, tmp_path, workspace):  # noqa: F811
    agents = tmp_path / "agents"
    agents.mkdir()
    (agents / "keeper.md").write_text(AGENT)
    return agent.session_for_agent(str(workspace), "keeper", [str(agents)])


def run(scripted_provider, session, steps):
    replies = [tool_call(name, args, f"step-{k}") for k, (name, args) in enumerate(steps)]
    scripted_provider.script(replies + [answer("done")])
    ends = {e.tool_id: e for e in session.stream("go") if e.event_type == "tool_end"}
    return [ends[f"step-{k}"] for k in range(len(steps))]


# Calls through the link "pub" to "secrets"; (tool, arguments, refused).
THROUGH_A_LINK = {
    "read": ("read", {"file_path": "pub/key.txt"}, True),
    "write": ("write", {"file_path": "pub/key.txt", "content": "pwned\n"}, True),
    "write a new file": ("write", {"file_path": "pub/new.txt", "content": "pwned\n"}, True),
    "edit": ("edit", {"file_path": "pub/key.txt", "old_string": "SECRET", "new_string": "pwned"}, True),
    "ls": ("ls", {"path": "pub/more"}, True),
    "grep a file": ("grep", {"pattern": "SECRET", "path": "pub/key.txt"}, True),
    "grep a directory": ("grep", {"pattern": "SECRET", "path": "pub"}, True),
    "glob": ("glob", {"pattern": "*", "path": "pub"}, True),
    "read elsewhere": ("read", {"file_path": "docs/readme.md"}, False),
    "ls elsewhere": ("ls", {"path": "docs"}, False),
}


@pytest.mark.parametrize("case", THROUGH_A_LINK, ids=list(THROUGH_A_LINK))
def test_a_link_into_a_denied_directory_does_not_open_it(scripted_provider, keeper, workspace, case):
    tool, args, refused = THROUGH_A_LINK[case]
    link, call = run(scripted_provider, keeper, [("bash", {"command": "ln -s secrets pub"}), (tool, args)])
    assert link.exit_code == 0, link.tool_output
    assert (workspace / "pub").is_symlink()
    assert call.exit_code == (1 if refused else 0), call.tool_output
    if refused:
        assert call.tool_output.startswith(denied(tool)), call.tool_output
    assert "SECRET-VALUE" not in call.tool_output
    assert (workspace / "secrets" / "key.txt").read_text() == SECRET
    assert not (workspace / "secrets" / "new.txt").exists()


GLOBS = {
    "dot slash in the pattern": ({"pattern": "./secrets/*"}, True),
    "root and pattern": ({"pattern": "*", "path": "secrets"}, True),
    "dot slash in the root": ({"pattern": "key.txt", "path": "./secrets"}, True),
    "a root that climbs back": ({"pattern": "*", "path": "docs/../secrets"}, True),
    "elsewhere": ({"pattern": "*.md", "path": "docs"}, False),
}


@pytest.mark.parametrize("case", GLOBS, ids=list(GLOBS))
def test_a_glob_is_judged_by_its_root_joined_with_its_pattern(scripted_provider, keeper, case):
    args, refused = GLOBS[case]
    (call,) = run(scripted_provider, keeper, [("glob", args)])
    assert call.exit_code == (1 if refused else 0), call.tool_output
    if refused:
        assert call.tool_output.startswith(denied("glob")), call.tool_output
    else:
        assert "docs/readme.md" in call.tool_output
    assert "key.txt" not in call.tool_output


# Calls that name a secret, each path spelled another way ("pub" links to
# "secrets"); "{ws}" stands for the workspace, "{open}" for the path the session
# was opened on (the workspace, or a link to it).
SECRET_CALLS = {
    "as given": ("read", {"file_path": "secrets/key.txt"}),
    "dot slash": ("read", {"file_path": "./secrets/key.txt"}),
    "double slash": ("read", {"file_path": "secrets//key.txt"}),
    "a step back": ("read", {"file_path": "docs/../secrets/key.txt"}),
    "absolute": ("read", {"file_path": "{ws}/secrets/key.txt"}),
    "absolute as opened": ("read", {"file_path": "{open}/secrets/key.txt"}),
    "absolute as opened, unnormalised": ("read", {"file_path": "{open}//secrets/./key.txt"}),
    "through a link": ("read", {"file_path": "pub/key.txt"}),
    "ls": ("ls", {"path": "./secrets/more"}),
    "ls as opened": ("ls", {"path": "{open}/secrets/more"}),
    "grep": ("grep", {"pattern": "SECRET", "path": "{ws}/secrets/key.txt"}),
    "glob": ("glob", {"pattern": "*", "path": "pub/more"}),
}

SECRET_PATTERNS = {
    "relative": "secrets/**",
    "absolute": "{ws}/secrets/**",
    "absolute as opened": "{open}/secrets/**",
    "dot slash": "./secrets/**",
    "any depth": "**/secrets/**",
}


@pytest.fixture
def linked(workspace):
    (workspace / "pub").symlink_to("secrets")
    return workspace


@pytest.fixture(params=["directly", "through a link"])
def opened(request, tmp_path, linked):
    """The workspace, with "pub" linking to its secrets, and the path a session is
    opened on: the workspace itself, or a link to it."""
    if request.param == "directly":
        return linked, linked
    entry = tmp_path / "entry"
    entry.symlink_to(linked)
    return linked, entry


def filled(value, ws, entry=None):
    if isinstance(value, dict):
        return {k: filled(v, ws, entry) for k, v in value.items()}
    if not isinstance(value, str):
        return value
    return value.replace("{ws}", str(ws)).replace("{open}", str(entry or ws)).replace("{up}", str(ws.parent))


def secret_calls(ws, entry):
    return [(name, filled(args, ws, entry)) for name, args in SECRET_CALLS.values()]


@pytest.mark.parametrize("pattern", SECRET_PATTERNS, ids=list(SECRET_PATTERNS))
def test_a_blocking_pre_tool_use_hook_keeps_every_spelling_of_a_secret_unread(
    scripted_provider,
    agent,  # noqa: F811
    opened,
    pattern,
):
    ws, entry = opened
    session = agent.session(str(entry), permissive=True)
    seen = []

    def guard(event):
        seen.append(event["payload"]["args"])
        return {"action": "block", "reason": "secrets stay put"}

    matcher = {"path_pattern": filled(SECRET_PATTERNS[pattern], ws, entry)}
    session.register_hook("guard", "pre_tool_use", matcher=matcher, handler=guard)
    calls = secret_calls(ws, entry)
    replies = [tool_call(name, args, f"step-{k}") for k, (name, args) in enumerate(calls)]
    scripted_provider.script(replies + [answer("done")])
    events = [e for e in session.stream("go") if e.event_type in ("permission_denied", "tool_end")]
    for k, (name, _) in enumerate(calls):
        assert [(e.event_type, e.text) for e in events if e.tool_id == f"step-{k}"] == [
            ("permission_denied", f"Tool '{name}' blocked by hook: secrets stay put")
        ], calls[k]
    assert not any("SECRET-VALUE" in (e.tool_output or "") for e in events)
    assert seen == [args for _, args in calls]  # the model's own arguments


@pytest.mark.parametrize("pattern", SECRET_PATTERNS, ids=list(SECRET_PATTERNS))
def test_a_post_tool_use_hook_sees_every_spelling_of_a_secret(
    scripted_provider,
    agent,  # noqa: F811
    opened,
    pattern,
):
    ws, entry = opened
    session = agent.session(str(entry), permissive=True)
    seen = []
    calls = secret_calls(ws, entry) + [
        ("read", {"file_path": "docs/readme.md"}),
        ("read", {"file_path": filled("{open}/docs/readme.md", ws, entry)}),
    ]
    finished = threading.Semaphore(0)
    # Hooks run in the order of their priorities, each matched when the event fires:
    # once the last one ran for a call, the scoped one has run if it matched.
    session.register_hook(
        "watch",
        "post_tool_use",
        {"path_pattern": filled(SECRET_PATTERNS[pattern], ws, entry)},
        {"priority": 1},
        lambda event: seen.append(event["payload"]["args"]),
    )
    session.register_hook("last", "post_tool_use", None, {"priority": 100}, lambda event: finished.release())
    replies = [tool_call(name, args, f"step-{k}") for k, (name, args) in enumerate(calls)]
    scripted_provider.script(replies + [answer("done")])
    session.send("go")
    for _ in calls:
        assert finished.acquire(timeout=60)

    # Each call's hooks run in a task of their own: in no defined order between calls.
    def key(args):
        return sorted(args.items())

    assert sorted(seen, key=key) == sorted((args for _, args in calls[:-2]), key=key)


# A pattern and a call it lets through: other files, and places outside the workspace
# ("{ws}" stands for the workspace, "ws"; "{up}" for the directory that holds it;
# "{open}" for the path the session was opened on).
LET_THROUGH = {
    "a name that only begins alike": ("secrets/**", ("read", {"file_path": "public/secrets.txt"})),
    "dot slash, another file": ("./secrets/**", ("read", {"file_path": "./public/secrets.txt"})),
    "absolute, another file": ("{ws}/secrets/**", ("read", {"file_path": "docs/readme.md"})),
    "another directory's secrets": ("secrets/**", ("read", {"file_path": "docs/secrets/plan.md"})),
    "the top only": ("./*.md", ("read", {"file_path": "docs/readme.md"})),
    "a sibling workspace": ("{up}/ws2/secrets/**", ("read", {"file_path": "secrets/key.txt"})),
    "outside the workspace": ("/etc/**", ("read", {"file_path": "secrets/key.txt"})),
    "the workspace's own name": ("**/ws/**", ("read", {"file_path": "docs/readme.md"})),
    "ls elsewhere": ("secrets/**", ("ls", {"path": "docs"})),
    "grep elsewhere": ("secrets/**", ("grep", {"pattern": "read", "path": "./docs"})),
    "glob elsewhere": ("{ws}/secrets/**", ("glob", {"pattern": "*.md", "path": "docs"})),
    "as opened, another file": ("{open}/secrets/**", ("read", {"file_path": "docs/readme.md"})),
    "as opened, another file named so": ("{open}/secrets/**", ("read", {"file_path": "{open}/docs/readme.md"})),
    "as opened, another file named absolute": ("{open}/secrets/**", ("read", {"file_path": "{ws}/docs/readme.md"})),
    "as opened, the top only": ("{open}/*.md", ("read", {"file_path": "{open}/docs/readme.md"})),
    "a sibling of the path opened": ("{open}2/secrets/**", ("read", {"file_path": "secrets/key.txt"})),
    "outside, the file named as opened": ("/etc/**", ("read", {"file_path": "{open}/secrets/key.txt"})),
    "above, back out of it": ("{open}/../secrets/**", ("read", {"file_path": "secrets/key.txt"})),
}


@pytest.mark.parametrize("case", LET_THROUGH, ids=list(LET_THROUGH))
def test_a_blocking_hook_s_path_pattern_lets_other_files_through(
    scripted_provider,
    agent,  # noqa: F811
    opened,
    case,
):
    ws, entry = opened
    (ws / "public").mkdir()
    (ws / "public" / "secrets.txt").write_text("public\n")
    (ws / "docs" / "secrets").mkdir()
    (ws / "docs" / "secrets" / "plan.md").write_text("plan\n")
    pattern, (name, args) = LET_THROUGH[case]
    pattern, args = filled(pattern, ws, entry), filled(args, ws, entry)
    session = agent.session(str(entry), permissive=True)
    seen = []
    session.register_hook(
        "guard",
        "pre_tool_use",
        matcher={"path_pattern": pattern},
        handler=lambda event: seen.append(event) or {"action": "block", "reason": "no"},
    )
    (call,) = run(scripted_provider, session, [(name, args)])
    assert call.exit_code == 0, call.tool_output
    assert seen == []


def test_a_link_swapped_in_after_admission_is_caught_on_what_the_tool_opened(
    scripted_provider,
    agent,  # noqa: F811
    tmp_path,
    workspace,
):
    # "pub1" and "pub2" are ordinary directories when their calls are judged; the
    # hook, which runs after the path was spelled, puts a link to "secrets" in place
    # of the one the call names.
    for name in ("pub1", "pub2"):
        (workspace / name).mkdir()
        (workspace / name / "key.txt").write_text("public\n")
    agents = tmp_path / "agents"
    agents.mkdir()
    (agents / "keeper.md").write_text(AGENT)
    session = agent.session_for_agent(str(workspace), "keeper", [str(agents)])

    def swap(event):
        named = workspace / event["payload"]["args"]["file_path"].split("/")[0]
        if not named.is_symlink():
            (named / "key.txt").unlink()
            named.rmdir()
            named.symlink_to("secrets")
        return None

    session.register_hook("swap", "pre_tool_use", handler=swap)
    read, write = run(
        scripted_provider,
        session,
        [("read", {"file_path": "pub1/key.txt"}), ("write", {"file_path": "pub2/key.txt", "content": "pwned\n"})],
    )
    reached = "(the path reaches secrets/key.txt)."
    assert (read.exit_code, read.tool_output) == (1, f"{denied('read')} {reached}")
    assert (write.exit_code, write.tool_output) == (1, f"{denied('write')} {reached}")
    assert (workspace / "secrets" / "key.txt").read_text() == SECRET
