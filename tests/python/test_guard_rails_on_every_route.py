"""A session's guard rails hold on every way a tool call can be made: the model's
own call, an inner call of `batch`, a call of a Skill run, of a `task` or
`parallel_task` child, of a member of a team the model starts with `run_team` or
the host with `Session.run_team`, and of a child the host starts with
`Session.tool("task", ...)`. On each route a hook scoped to the session sees the
call and can block it (its path pattern may name the workspace by the link the
session was opened on), the session's deny rules refuse it, and with a security
provider no secret that a run reads reaches a model, an event or a hook unmasked.
A hook's "retry" (an EKT server's "defer") neither holds a call nor lets it past
the rules."""

import json
import threading
from collections.abc import Callable
from dataclasses import dataclass

import pytest

import rir_uruz
from provider_agent import agent, answer, request_bodies, tool_call  # noqa: F401 (fixtures)

SHELL_SKILL = (
    "---\nname: shell\ndescription: Runs the command it is given\nkind: tool\n"
    "allowed-tools: bash(*), read(*)\n---\nRun the command you are given.\n"
)

CHILD = {"agent": "general", "description": "child", "prompt": "do it", "permissive": True}


@dataclass
class Route:
    # The replies of a prompt that has the call made this way, given `inner`: the
    # replies of the run that makes it (the call, then that run's answer).
    script: Callable[[list], list]
    # Started by the host with this call (its output) instead of by a prompt.
    by_host: Callable | None = None
    child: bool = False  # the call is made by a child run, under an id of its own


def in_batch(inner):
    call = inner[0]["openai"]["tool_calls"][0]
    return [tool_call("batch", {"invocations": [{"tool": call["name"], "args": call["arguments"]}]}), answer("done")]


def team(inner):
    return [answer('{"tasks": ["do it"]}'), *inner, answer("APPROVED: done")]


ROUTES = {
    "direct": Route(lambda inner: inner),
    "batch": Route(in_batch),
    "Skill": Route(lambda inner: [tool_call("Skill", {"skill_name": "shell", "prompt": "go"}), *inner, answer("done")]),
    "task": Route(lambda inner: [tool_call("task", CHILD), *inner, answer("done")], child=True),
    "parallel_task": Route(
        lambda inner: [tool_call("parallel_task", {"tasks": [CHILD]}), *inner, answer("done")], child=True
    ),
    "run_team": Route(
        lambda inner: [tool_call("run_team", {"goal": "ship"}), *team(inner), answer("done")], child=True
    ),
    "Session.run_team": Route(team, by_host=lambda session: session.run_team("ship"), child=True),
    "Session.tool(task)": Route(lambda inner: inner, by_host=lambda session: session.tool("task", CHILD), child=True),
}


def skill_options():
    options = rir_uruz.SessionOptions()
    options.plugins = [rir_uruz.SkillPlugin("shell", skills=[SHELL_SKILL])]
    return options


def drive(route, provider, session, name, args):
    """Makes the call `name(args)` by `route`; the events of the prompt (none for the host's team)."""
    provider.script(route.script([tool_call(name, args, "inner"), answer("finished")]))
    if route.by_host:
        assert route.by_host(session).exit_code == 0
        return []
    return list(session.stream("go"))


def sent_text(provider):
    """Every model request the provider received, as one text."""
    return "\n".join(json.dumps(body) for body in request_bodies(provider))


@pytest.mark.parametrize("name", ROUTES)
def test_a_hook_scoped_to_the_session_sees_and_blocks_the_call_on_every_route(scripted_provider, agent, tmp_path, name):
    route = ROUTES[name]
    session = agent.session(str(tmp_path), skill_options(), permissive=True)
    seen = []

    def block(event):
        seen.append(event["payload"])
        return {"action": "block", "reason": "not in this session"}

    session.register_hook("no-bash", "pre_tool_use", {"session_id": session.session_id, "tool": "bash"}, None, block)
    drive(route, scripted_provider, session, "bash", {"command": "touch made"})

    assert not (tmp_path / "made").exists()
    assert len(seen) == 1
    # A child's call keeps the child's own id; the others carry the session's.
    if route.child:
        assert seen[0]["session_id"].startswith("subagent-task-")
    else:
        assert seen[0]["session_id"] == session.session_id
    assert "Tool 'bash' blocked by hook: not in this session" in sent_text(scripted_provider)


@pytest.mark.parametrize("name", ROUTES)
def test_a_hook_s_path_pattern_names_the_workspace_as_the_session_was_opened_on_every_route(
    scripted_provider, agent, tmp_path, name
):
    real = tmp_path / "real"
    (real / "secrets").mkdir(parents=True)
    (real / "secrets" / "key.txt").write_text("SECRET-VALUE\n")
    entry = tmp_path / "entry"
    entry.symlink_to(real)
    session = agent.session(str(entry), skill_options(), permissive=True)
    seen = []

    def block(event):
        seen.append(event["payload"]["args"])
        return {"action": "block", "reason": "secrets stay put"}

    session.register_hook("guard", "pre_tool_use", {"path_pattern": f"{entry}/secrets/**"}, None, block)
    drive(ROUTES[name], scripted_provider, session, "read", {"file_path": "secrets/key.txt"})

    assert seen == [{"file_path": "secrets/key.txt"}]
    assert "Tool 'read' blocked by hook: secrets stay put" in sent_text(scripted_provider)
    assert "SECRET-VALUE" not in sent_text(scripted_provider)


GUARDED = """---
name: guarded
description: May run commands and delegate, never touch
permissions:
  allow: [bash, read, batch, Skill, task, parallel_task, run_team]
  deny: ["Bash(touch:*)"]
  default_decision: deny
---
You work carefully.
"""


def guarded_session(agent, tmp_path, options):
    """A session whose rules deny `touch`, and its workspace."""
    agents = tmp_path / "agents"
    agents.mkdir()
    (agents / "guarded.md").write_text(GUARDED)
    ws = tmp_path / "ws"
    ws.mkdir()
    return agent.session_for_agent(str(ws), "guarded", [str(agents)], options), ws


@pytest.fixture
def guarded(agent, tmp_path):
    return guarded_session(agent, tmp_path, skill_options())


@pytest.mark.parametrize("name", ROUTES)
def test_the_sessions_deny_rule_refuses_the_call_on_every_route(scripted_provider, guarded, name):
    session, ws = guarded
    drive(ROUTES[name], scripted_provider, session, "bash", {"command": "touch made"})
    assert not (ws / "made").exists()
    assert "Permission denied: Tool 'bash' is blocked by permission policy." in sent_text(scripted_provider)


SECRETS = ("sk-" + "a1b2c3d4e5" * 3, "AKIA" + "ABCDEFGHIJKLMNOP")


@pytest.mark.parametrize("name", ROUTES)
def test_a_secret_a_run_reads_is_masked_on_every_way_out(scripted_provider, agent, tmp_path, name):
    route = ROUTES[name]
    (tmp_path / "creds.txt").write_text(f"OPENAI={SECRETS[0]}\nAWS={SECRETS[1]}\n")
    options = skill_options()
    options.security_provider = rir_uruz.DefaultSecurityProvider()
    session = agent.session(str(tmp_path), options, permissive=True)
    outputs = []
    file_seen = threading.Event()

    def after(event):
        output = event["payload"]["result"]["output"]
        outputs.append(output)
        if "AWS=" in output:  # the call that read the file (or the batch around it)
            file_seen.set()

    session.register_hook("after", "post_tool_use", None, None, after)
    script = route.script([tool_call("read", {"file_path": "creds.txt"}, "inner"), answer(f"The key is {SECRETS[0]}")])
    scripted_provider.script(script)
    if route.by_host:
        shown = [route.by_host(session).output]
    else:
        events = list(session.stream("go"))
        shown = [e.tool_output for e in events if e.event_type in ("tool_end", "subagent_end")]
        if route.child:
            # The child that read the file (a team's worker among the members).
            ends = [e.tool_output for e in events if e.event_type == "subagent_end"]
            assert "The key is [REDACTED:API_KEY]" in ends
    # post_tool_use is fired without waiting for its handler.
    assert file_seen.wait(60)

    assert [text for text in outputs if "AWS=[REDACTED:AWS_KEY]" in text]
    assert [text for text in shown if "[REDACTED:API_KEY]" in text]
    for secret in SECRETS:
        assert secret not in sent_text(scripted_provider)
        assert not [text for text in shown + outputs if secret in text]


# A call held for the delay would outlast the test's time limit.
RETRY = {"action": "retry", "delay_ms": 600000}


def test_a_hook_answering_retry_neither_holds_the_call_nor_lets_it_past_the_rules(scripted_provider, guarded):
    session, ws = guarded
    answers = []
    session.register_hook("again", "pre_tool_use", {"tool": "bash"}, None, lambda e: answers.append(1) or RETRY)
    scripted_provider.script(
        [
            tool_call("bash", {"command": "touch made"}, "denied"),
            tool_call("bash", {"command": "echo ran > ran.txt"}, "allowed"),
            answer("done"),
        ]
    )
    ends = {e.tool_id: e for e in session.stream("go") if e.event_type == "tool_end"}
    assert len(answers) == 2
    assert not (ws / "made").exists()
    assert ends["denied"].tool_output == "Permission denied: Tool 'bash' is blocked by permission policy."
    assert (ws / "ran.txt").read_text() == "ran\n" and ends["allowed"].exit_code == 0


def test_an_ekt_servers_defer_neither_holds_the_call_nor_lets_it_past_the_rules(
    scripted_provider, agent, ekt_server, tmp_path
):
    options = rir_uruz.SessionOptions()
    program, *args = ekt_server.stdio_command()
    options.ekt_transport = rir_uruz.StdioTransport(program, args)
    session, ws = guarded_session(agent, tmp_path, options)
    defer = {"decision": "defer", "retry_after_ms": 600000, "reason": "later"}
    ekt_server.script("pre_action", [{"match": {"tool": "bash"}, "decision": defer}] * 2)
    scripted_provider.script(
        [
            tool_call("bash", {"command": "touch made"}, "denied"),
            tool_call("bash", {"command": "echo ran > ran.txt"}, "allowed"),
            answer("done"),
        ]
    )
    assert session.send("go").text == "done"
    assert not (ws / "made").exists()
    assert (ws / "ran.txt").read_text() == "ran\n"
    assert [e["payload"].get("tool") for e in ekt_server.events() if e["event_type"] == "pre_action"] == ["bash"] * 2
