"""Session methods that act without the model (direct tools, team run, agent
directories, tool names) and the ones that extend a session from Python (hooks,
slash commands, scheduled prompts), with the callbacks they install: hook replies
and slash-command replies over real prompts to the scripted provider, and the
re-entrant calls from inside a callback that must finish or raise, never hang."""

import inspect
import re
import threading

import pytest

import rir_uruz
from provider_agent import answer, provider_hcl, request_bodies, tool_call

# Nothing listens on port 9: tests that need no model never reach it.
NO_PROVIDER = "http://127.0.0.1:9"

HOOK_EVENT_TYPES = (
    "pre_tool_use, post_tool_use, generate_start, generate_end, session_start, session_end, "
    "skill_load, skill_unload, pre_prompt, post_response, on_error"
)

BUILTIN_COMMANDS = [
    "btw",
    "clear",
    "compact",
    "cost",
    "cron-cancel",
    "cron-list",
    "help",
    "history",
    "loop",
    "mcp",
    "model",
    "tools",
]

# How long a call that might deadlock is given before the test calls it hung.
HANG_SECS = 20


def open_session(workspace, base=NO_PROVIDER):
    agent = rir_uruz.Agent.create(provider_hcl(base))
    return agent.session(str(workspace), permissive=True)


@pytest.fixture
def workspace(tmp_path):
    (tmp_path / "note.txt").write_text("alpha\nbeta\n")
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "main.py").write_text("print('needle')\n")
    return tmp_path


@pytest.fixture
def session(workspace):
    return open_session(workspace)


def finish(target, *args):
    """Runs `target(*args)` on a thread; its result, or the exception it raised.
    Fails the test when the call has not ended within HANG_SECS."""
    outcome = {}

    def run():
        try:
            outcome["value"] = target(*args)
        except BaseException as e:  # noqa: BLE001 - handed back to the test
            outcome["error"] = e

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(HANG_SECS)
    assert not thread.is_alive(), f"{getattr(target, '__name__', target)} did not finish: deadlock"
    if "error" in outcome:
        raise outcome["error"]
    return outcome.get("value")


SIGNATURES = {
    "tool": "(name, args)",
    "run_team": "(goal, lead_agent='general', worker_agent='general', reviewer_agent='general', max_steps=None)",
    "read_file": "(path)",
    "bash": "(command)",
    "glob": "(pattern)",
    "grep": "(pattern)",
    "add_mcp_server": "(name, transport='stdio', command=None, args=None, url=None, headers=None, env=None, "
    "timeout_ms=None)",
    "register_agent_dir": "(path)",
    "remove_mcp_server": "(name)",
    "mcp_status": "()",
    "tool_names": "()",
    "register_hook": "(hook_id, event_type, matcher=None, config=None, handler=None)",
    "unregister_hook": "(hook_id)",
    "hook_count": "()",
    "list_commands": "()",
    "register_command": "(name, description, handler)",
    "schedule_task": "(prompt, interval_secs)",
    "list_scheduled_tasks": "()",
    "cancel_scheduled_task": "(task_id)",
}


def test_methods_report_their_signatures_in_the_class_table_order(session):
    for name, signature in SIGNATURES.items():
        assert str(inspect.signature(getattr(session, name))) == signature, name
    members = [m for m in vars(rir_uruz.Session) if m in SIGNATURES]
    assert members == list(SIGNATURES)


# ---- direct tools ----


def test_tool_runs_a_tool_by_name_and_reports_failures_as_results(session):
    read = session.tool("read", {"file_path": "note.txt"})
    assert isinstance(read, rir_uruz.ToolResult)
    assert (read.name, read.exit_code) == ("read", 0)
    assert read.output == "     1\talpha\n     2\tbeta\n"
    assert repr(read) == "ToolResult(name='read', exit_code=0)"

    class Args(dict):
        pass

    # A dict subclass is accepted like a dict.
    assert session.tool("read", Args(file_path="note.txt", offset=1)).output == "     2\tbeta\n"

    missing = session.tool("read", {"file_path": "absent.txt"})
    assert missing.exit_code == 1
    assert "No such file or directory" in missing.output

    unknown = session.tool("no_such_tool", {})
    assert (unknown.name, unknown.exit_code) == ("no_such_tool", 1)
    assert unknown.output


@pytest.mark.parametrize(
    "args, error, text",
    [
        (["file_path", "note.txt"], TypeError, "args"),
        ("note.txt", TypeError, "args"),
        (None, TypeError, "args"),
        ({"file_path": float("nan")}, ValueError, "Invalid JSON args: "),
        ({"limit": float("inf")}, ValueError, "Invalid JSON args: "),
        ({"file_path": {1, 2}}, TypeError, "not JSON serializable"),
    ],
)
def test_tool_refuses_arguments_that_are_not_a_json_dict(session, args, error, text):
    with pytest.raises(error) as raised:
        session.tool("read", args)
    assert text in str(raised.value)
    if error is ValueError:
        assert str(raised.value).startswith(text)


def test_shortcuts_give_the_tools_output_whether_it_succeeded_or_not(session, workspace):
    assert session.read_file("note.txt") == "     1\talpha\n     2\tbeta\n"
    # A failed read is its failure text, not an exception, and the same text `tool` gives.
    assert session.read_file("absent.txt") == session.tool("read", {"file_path": "absent.txt"}).output

    assert session.bash("echo hi") == "hi\n"
    assert session.bash("echo oops >&2; exit 3") == "oops\n"
    # bash runs in the workspace.
    assert session.bash("cat note.txt") == "alpha\nbeta\n"

    # glob gives the non-empty lines of the tool's output, its summary line included.
    assert session.glob("**/*.py") == ["src/main.py", "1 file(s) found"]
    assert session.glob("*.nothing") == ["No files found matching pattern: *.nothing"]

    assert session.grep("needle") == session.tool("grep", {"pattern": "needle"}).output
    assert "main.py:1: print('needle')" in session.grep("needle")

    for method, arg in [("read_file", "path"), ("bash", "command"), ("glob", "pattern"), ("grep", "pattern")]:
        with pytest.raises(TypeError, match=arg):
            getattr(session, method)(5)


def test_direct_tools_leave_the_history_alone(session):
    session.read_file("note.txt")
    session.tool("read", {"file_path": "note.txt"})
    session.bash("true")
    assert session.history() == []


def test_tool_names_lists_the_registry_in_a_new_list(session):
    names = session.tool_names()
    assert {"read", "write", "edit", "bash", "grep", "glob", "ls"} <= set(names)
    assert all(isinstance(n, str) for n in names)
    names.append("mine")
    assert "mine" not in session.tool_names()


def test_run_team_works_the_goal_through_a_team_and_returns_its_summary(workspace, scripted_provider):
    session = open_session(workspace, scripted_provider.base_url)
    assert "run_team" in session.tool_names()
    scripted_provider.script(
        [answer('{"tasks": ["list the files"]}'), answer("note.txt and src"), answer("APPROVED: complete")]
    )
    result = session.run_team("survey the workspace")
    assert isinstance(result, rir_uruz.ToolResult)
    assert (result.name, result.exit_code) == ("run_team", 0)
    assert result.output == (
        "Team run complete. Done: 1, Rejected: 0, Rounds: 0\n\n[DONE] list the files\n  Result: note.txt and src\n\n"
    )
    bodies = request_bodies(scripted_provider)
    assert len(bodies) == 3
    assert "Your goal is: survey the workspace" in bodies[0]["messages"][-1]["content"]
    assert bodies[1]["messages"][-1]["content"] == "list the files"
    assert "Task: list the files\nResult: note.txt and src" in bodies[2]["messages"][-1]["content"]

    # A lead of an unknown agent type fails the run before any model call.
    with pytest.raises(RuntimeError, match=r"^run_team failed: Team run failed: Unknown agent type: 'nobody'$"):
        session.run_team("ship it", "nobody", "general", "general", 5)
    assert len(request_bodies(scripted_provider)) == 3


@pytest.mark.parametrize(
    "kwargs, error, arg",
    [
        ({"worker_agent": None}, TypeError, "worker_agent"),
        ({"lead_agent": 1}, TypeError, "lead_agent"),
        ({"reviewer_agent": b"x"}, TypeError, "reviewer_agent"),
        ({"max_steps": "5"}, TypeError, "max_steps"),
        ({"max_steps": -1}, OverflowError, ""),
    ],
)
def test_run_team_argument_errors(session, kwargs, error, arg):
    with pytest.raises(error, match=arg or None):
        session.run_team("goal", **kwargs)


def test_register_agent_dir_counts_the_definitions_it_read(session, tmp_path):
    agents = tmp_path / "agents"
    agents.mkdir()
    (agents / "reviewer.md").write_text("---\nname: reviewer\ndescription: Reviews changes\n---\nReview carefully.\n")
    (agents / "tester.yaml").write_text("name: tester\ndescription: Runs the tests\n")
    (agents / "broken.yml").write_text("name: [unclosed\n")
    (agents / "notes.txt").write_text("name: ignored\ndescription: not an agent file\n")
    assert session.register_agent_dir(str(agents)) == 2
    # Registering again replaces the definitions of the same names.
    assert session.register_agent_dir(str(agents)) == 2
    assert session.register_agent_dir(str(tmp_path / "missing")) == 0
    with pytest.raises(TypeError, match="path"):
        session.register_agent_dir(None)


# ---- hooks: registration ----


@pytest.mark.parametrize("event_type", ["Pre_Tool_Use", "pre-tool-use", "PreToolUse", "", "pre_tool_use "])
def test_register_hook_refuses_unknown_event_types(session, event_type):
    with pytest.raises(ValueError) as raised:
        session.register_hook("h", event_type)
    assert str(raised.value) == f"Invalid hook event type: '{event_type}'. Expected one of: {HOOK_EVENT_TYPES}"
    assert session.hook_count() == 0


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"matcher": ["tool"]}, TypeError, "matcher"),
        ({"config": "priority=1"}, TypeError, "config"),
        ({"matcher": {"tool": 1}}, TypeError, "'int' object"),
        ({"matcher": {"tool": None}}, TypeError, "'NoneType' object"),
        ({"matcher": {"skill": b"x"}}, TypeError, "'bytes' object"),
        ({"config": {"async_execution": 1}}, TypeError, "'int' object"),
        ({"config": {"priority": "1"}}, TypeError, "'str' object"),
        ({"config": {"priority": 2**31}}, OverflowError, ""),
        ({"config": {"timeout_ms": -1}}, OverflowError, ""),
        ({"config": {"max_retries": 2**32}}, OverflowError, ""),
    ],
)
def test_register_hook_conversion_errors_register_nothing(session, kwargs, error, text):
    with pytest.raises(error) as raised:
        session.register_hook("h", "pre_tool_use", **kwargs)
    assert text in str(raised.value)
    # A value inside a dict is reported by its own conversion, without an argument name.
    if "matcher" in kwargs and isinstance(kwargs["matcher"], dict):
        assert "argument" not in str(raised.value)
    assert session.hook_count() == 0


def test_hooks_are_counted_by_id_and_removed_once(session):
    session.register_hook("a", "pre_tool_use")
    session.register_hook("a", "post_tool_use", {"tool": "bash"}, {"priority": 5})
    assert session.hook_count() == 1
    session.register_hook(hook_id="b", event_type="on_error", matcher={}, config={"priority": -3}, handler=None)
    assert session.hook_count() == 2
    assert session.unregister_hook("unknown") is False
    assert session.unregister_hook("a") is True
    assert session.unregister_hook("a") is False
    assert session.hook_count() == 1


# ---- hooks: replies over a real prompt ----


def read_then_answer():
    return [tool_call("read", {"file_path": "note.txt"}), answer("done")]


def tool_result_sent_back(provider):
    """The text of the tool result that the second model request carried."""
    bodies = request_bodies(provider)
    assert len(bodies) == 2
    messages = bodies[1]["messages"]
    results = [m for m in messages if m.get("role") == "tool"]
    assert len(results) == 1
    content = results[0]["content"]
    return content if isinstance(content, str) else "".join(part.get("text", "") for part in content)


class Reply(dict):
    pass


def raise_value_error(event):
    raise ValueError("boom")


RAN = "ran"
# The second hook blocks with "second": it answers only when the first let the walk go on.
SECOND = "blocked: second"


@pytest.mark.parametrize(
    "reply, outcome",
    [
        (None, SECOND),
        (True, SECOND),
        ("block", SECOND),
        (["block"], SECOND),
        ({"reason": "x"}, SECOND),
        ({"action": 1}, SECOND),
        ({"action": "continue"}, SECOND),
        ({"action": "Skip"}, SECOND),
        ({"action": "Block"}, SECOND),
        ({"action": "skip"}, RAN),
        ({"action": "retry", "delay_ms": 250}, RAN),
        ({"action": "block"}, "blocked: Blocked by hook"),
        ({"action": "block", "reason": 5}, "blocked: Blocked by hook"),
        ({"action": "block", "reason": "no reads"}, "blocked: no reads"),
        (Reply(action="block", reason="from a subclass"), "blocked: from a subclass"),
        (raise_value_error, SECOND),
    ],
)
def test_hook_reply_decides_the_tool_call(scripted_provider, workspace, reply, outcome, capfd):
    session = open_session(workspace, scripted_provider.base_url)
    scripted_provider.script(read_then_answer())
    events = []

    def first(event):
        events.append(event)
        return reply(event) if callable(reply) else reply

    session.register_hook("first", "pre_tool_use", {"tool": "read"}, {"priority": 10}, first)
    session.register_hook(
        "second", "pre_tool_use", None, {"priority": 20}, lambda event: {"action": "block", "reason": "second"}
    )
    result = session.send("read the note")
    assert result.text == "done"

    sent = tool_result_sent_back(scripted_provider)
    if outcome == RAN:
        assert "alpha" in sent
    else:
        assert sent == f"Tool 'read' blocked by hook: {outcome.removeprefix('blocked: ')}"
    assert len(events) == 1
    assert events[0]["event_type"] == "pre_tool_use"
    assert events[0]["payload"]["tool"] == "read"
    assert events[0]["payload"]["args"] == {"file_path": "note.txt"}
    if reply is raise_value_error:
        # A handler that raises lets the action go on, and says so at warn level.
        assert "ValueError: boom" in capfd.readouterr().err


def test_hook_matcher_and_removal_decide_which_handlers_run(scripted_provider, workspace):
    session = open_session(workspace, scripted_provider.base_url)
    calls = []
    session.register_hook(
        "bash-only", "pre_tool_use", {"tool": "bash"}, None, lambda e: calls.append("bash-only") or {"action": "block"}
    )
    session.register_hook("gone", "pre_tool_use", None, None, lambda e: calls.append("gone") or {"action": "block"})
    assert session.unregister_hook("gone") is True
    # A hook registered again without a handler keeps the handler of its id.
    session.register_hook("kept", "pre_tool_use", None, None, lambda e: calls.append("kept"))
    session.register_hook("kept", "pre_tool_use", {"tool": "read"})
    scripted_provider.script(read_then_answer())
    session.send("read")
    assert calls == ["kept"]
    assert "alpha" in tool_result_sent_back(scripted_provider)


# ---- slash commands ----


def test_list_commands_shows_builtins_and_registered_commands_sorted(session):
    listing = session.list_commands()
    assert [c["name"] for c in listing] == BUILTIN_COMMANDS
    for command in listing:
        assert set(command) == {"name", "description", "usage"}
        assert isinstance(command["description"], str)
        assert command["usage"] is None or isinstance(command["usage"], str)

    session.register_command("deploy", "Deploy the app", lambda args, ctx: "ok")
    session.register_command(name="help", description="My help", handler=lambda args, ctx: "mine")
    listing = session.list_commands()
    names = [c["name"] for c in listing]
    assert names == sorted(BUILTIN_COMMANDS + ["deploy"])
    by_name = {c["name"]: c for c in listing}
    assert by_name["deploy"] == {"name": "deploy", "description": "Deploy the app", "usage": None}
    assert by_name["help"] == {"name": "help", "description": "My help", "usage": None}
    for kwargs, arg in [({"name": 1}, "name"), ({"description": None}, "description")]:
        call = {"name": "x", "description": "d", "handler": print, **kwargs}
        with pytest.raises(TypeError, match=arg):
            session.register_command(**call)


def test_help_lists_builtin_and_host_commands_one_per_line(session):
    session.register_command("deploy", "Deploy the app", lambda args, ctx: "ok")
    session.register_command("cost", "What was spent", lambda args, ctx: "cheap")
    lines = session.send("/help").text.split("\n")
    assert lines == [f"/{c['name']} \u2014 {c['description']}" for c in session.list_commands()]
    assert [line.split(" ")[0] for line in lines] == ["/" + n for n in sorted(BUILTIN_COMMANDS + ["deploy"])]
    assert "/deploy \u2014 Deploy the app" in lines
    assert "/cost \u2014 What was spent" in lines
    assert "/help \u2014 List available commands" in lines


def test_slash_command_replies_and_errors(scripted_provider, workspace):
    session = open_session(workspace, scripted_provider.base_url)
    seen = []

    def echo(args, ctx):
        seen.append((ctx, list(ctx["tool_names"])))
        ctx["tool_names"].append("changed")
        return f"got [{args}]"

    def raises(args, ctx):
        raise ValueError("x")

    session.register_command("echo", "Echo", echo)
    session.register_command("none", "Returns None", lambda args, ctx: None)
    session.register_command("raises", "Raises", raises)
    session.register_command("help", "Replaced help", lambda args, ctx: "custom help")
    session.register_command("uncallable", "Not callable", 42)

    assert session.send("  /echo   two  words  ").text == "got [two  words]"
    assert session.send("/echo").text == "got []"
    assert session.send("/none").text.startswith("Command error: TypeError: ")
    assert session.send("/raises").text == "Command error: ValueError: x"
    assert session.send("/uncallable").text.startswith("Command error: TypeError: ")
    assert session.send("/help").text == "custom help"
    # Commands never reach the model.
    assert request_bodies(scripted_provider) == []

    (first, _), (_, second_names) = seen
    assert list(first) == [
        "session_id",
        "workspace",
        "model",
        "history_len",
        "total_tokens",
        "total_cost",
        "tool_names",
    ]
    assert first["session_id"] == session.session_id
    assert first["workspace"] == session.workspace
    assert first["model"] == "openai/gpt-4o"
    assert type(first["history_len"]) is int and type(first["total_tokens"]) is int
    assert type(first["total_cost"]) is float
    assert "read" in first["tool_names"] and all(isinstance(n, str) for n in first["tool_names"])
    # Each call gets a list of its own.
    assert "changed" not in second_names


# ---- scheduled prompts ----


def test_schedule_task_ids_listing_and_cancel(session):
    task_id = session.schedule_task("check the build", 60)
    assert re.fullmatch(r"[0-9a-f]{8}", task_id)
    tasks = session.list_scheduled_tasks()
    assert len(tasks) == 1
    task = tasks[0]
    assert list(task) == ["id", "prompt", "interval_secs", "recurring", "fire_count", "next_fire_in_secs"]
    assert (task["id"], task["prompt"], task["interval_secs"], task["recurring"], task["fire_count"]) == (
        task_id,
        "check the build",
        60,
        True,
        0,
    )
    # The interval plus the task's jitter (under a tenth of it), less the moments gone by.
    assert isinstance(task["next_fire_in_secs"], int) and 50 <= task["next_fire_in_secs"] <= 66
    assert session.cancel_scheduled_task("ffffffff" if task_id != "ffffffff" else "00000000") is False
    assert session.cancel_scheduled_task(task_id=task_id) is True
    assert session.cancel_scheduled_task(task_id) is False
    assert session.list_scheduled_tasks() == []


def test_schedule_task_limit_and_argument_errors(session):
    ids = [session.schedule_task(f"task {i}", 3600) for i in range(50)]
    assert len(set(ids)) == 50
    assert [t["id"] for t in session.list_scheduled_tasks()] == sorted(ids)
    with pytest.raises(RuntimeError) as raised:
        session.schedule_task("one too many", 3600)
    assert str(raised.value) == "maximum of 50 scheduled tasks reached; cancel one with /cron-cancel"
    assert session.cancel_scheduled_task(ids[7]) is True
    assert len(session.schedule_task("fits again", 3600)) == 8

    with pytest.raises(OverflowError):
        session.schedule_task("negative", -1)
    with pytest.raises(TypeError, match="interval_secs"):
        session.schedule_task("text", "60")
    with pytest.raises(TypeError, match="prompt"):
        session.schedule_task(None, 60)
    with pytest.raises(RuntimeError, match="at least 1 second"):
        session.schedule_task("zero", 0)


# ---- re-entrant calls from callbacks ----


def test_list_commands_from_another_thread_while_a_python_command_runs(scripted_provider, workspace):
    session = open_session(workspace, scripted_provider.base_url)
    running, release = threading.Event(), threading.Event()

    def slow(args, ctx):
        running.set()
        release.wait(HANG_SECS)
        return "slow done"

    session.register_command("slow", "Waits", slow)
    prompt = threading.Thread(target=lambda: replies.append(session.send("/slow").text), daemon=True)
    replies = []
    prompt.start()
    try:
        assert running.wait(HANG_SECS)
        names = [c["name"] for c in finish(session.list_commands)]
        assert "slow" in names
        finish(session.register_command, "later", "Added meanwhile", lambda a, c: "later")
        assert finish(session.hook_count) == 0
    finally:
        release.set()
    prompt.join(HANG_SECS)
    assert not prompt.is_alive()
    assert replies == ["slow done"]
    assert session.send("/later").text == "later"


def test_a_command_handler_may_use_its_own_sessions_registry(scripted_provider, workspace):
    session = open_session(workspace, scripted_provider.base_url)

    def installer(args, ctx):
        session.register_command(args, "Installed by a command", lambda a, c: f"{args} says {a}")
        return ", ".join(c["name"] for c in session.list_commands() if c["name"] == args)

    session.register_command("install", "Installs a command", installer)
    assert finish(session.send, "/install greet").text == "greet"
    assert finish(session.send, "/greet hi").text == "greet says hi"


def test_blocking_calls_from_inside_callbacks_raise_instead_of_hanging(scripted_provider, workspace):
    session = open_session(workspace, scripted_provider.base_url)
    errors = []

    def sends_from_hook(event):
        try:
            session.send("nested")
        except RuntimeError as e:
            errors.append(("hook", str(e)))
        return None

    def sends_from_command(args, ctx):
        try:
            session.read_file("note.txt")
        except RuntimeError as e:
            errors.append(("command", str(e)))
        return "answered"

    session.register_hook("nested", "pre_prompt", None, None, sends_from_hook)
    session.register_command("nested", "Calls a blocking method", sends_from_command)
    scripted_provider.script([answer("outer answer")])
    assert finish(session.send, "hello").text == "outer answer"
    assert finish(session.send, "/nested").text == "answered"
    assert [where for where, _ in errors] == ["hook", "command"]
    assert all("runtime" in text for _, text in errors)
    # Only the outer prompt reached the model.
    assert len(request_bodies(scripted_provider)) == 1
