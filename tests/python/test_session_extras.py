"""Session methods that act without the model (direct tools, team run, agent
directories, tool names) and the ones that extend a session from Python (hooks,
slash commands, scheduled prompts)."""

import re

import pytest

import rir_uruz

# Nothing listens on port 9: tests that need no model never reach it.
NO_PROVIDER = "http://127.0.0.1:9"

CONFIG = """
default_model = "openai/gpt-4o"
providers {{
  name = "openai"
  api_key = "sk-test"
  base_url = "{base}/v1"
  models {{
    id = "gpt-4o"
  }}
}}
"""

HOOK_EVENT_TYPES = (
    "pre_tool_use, post_tool_use, generate_start, generate_end, session_start, session_end, "
    "skill_load, skill_unload, pre_prompt, post_response, on_error"
)

BUILTIN_COMMANDS = [
    "btw", "clear", "compact", "cost", "cron-cancel", "cron-list", "help", "history", "loop", "mcp", "model", "tools",
]


def open_session(workspace, base=NO_PROVIDER):
    agent = rir_uruz.Agent.create(CONFIG.format(base=base))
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


SIGNATURES = {
    "tool": "(name, args)",
    "run_team": "(goal, lead_agent='general', worker_agent='general', reviewer_agent='general', max_steps=None)",
    "read_file": "(path)",
    "bash": "(command)",
    "glob": "(pattern)",
    "grep": "(pattern)",
    "register_agent_dir": "(path)",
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
    import inspect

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


def test_run_team_without_the_team_tool_is_an_unknown_tool_result(session):
    assert "run_team" not in session.tool_names()
    result = session.run_team("ship it")
    assert isinstance(result, rir_uruz.ToolResult)
    assert (result.name, result.exit_code) == ("run_team", 1)
    assert result.output == session.tool("run_team", {}).output
    assert session.run_team("ship it", "general", "general", "general", 5).exit_code == 1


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


# ---- scheduled prompts ----


def test_schedule_task_ids_listing_and_cancel(session):
    task_id = session.schedule_task("check the build", 60)
    assert re.fullmatch(r"[0-9a-f]{8}", task_id)
    tasks = session.list_scheduled_tasks()
    assert len(tasks) == 1
    task = tasks[0]
    assert list(task) == ["id", "prompt", "interval_secs", "recurring", "fire_count", "next_fire_in_secs"]
    assert (task["id"], task["prompt"], task["interval_secs"], task["recurring"], task["fire_count"]) == (
        task_id, "check the build", 60, True, 0)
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
