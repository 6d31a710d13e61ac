"""Sub-agents that run real sessions of an Agent, whose model is the scripted
provider on 127.0.0.1."""

import json

import pytest

from orchestrator_support import events_until_completed, wait_until
from process_support import LONG_SLEEP, process_gone
from provider_agent import agent, answer, request_bodies, tool_call  # noqa: F401
from rir_uruz import Orchestrator, SessionQueueConfig, SubAgentConfig


def tool_results_sent(provider, request):
    """The texts of the tool results that the model request at index `request` carried."""
    messages = request_bodies(provider)[request]["messages"]
    return [m["content"] for m in messages if m.get("role") == "tool"]


def external_query_lane():
    lanes = SessionQueueConfig()
    lanes.set_lane_handler("query", "external", 30_000)
    return lanes


@pytest.fixture
def orch(agent):  # noqa: F811
    return Orchestrator.create(agent)


def test_a_sub_agent_runs_its_prompt_in_a_session_and_reports_its_tool_calls(scripted_provider, orch, tmp_path):
    (tmp_path / "notes.txt").write_text("needle in the notes\n")
    scripted_provider.script([tool_call("read", {"file_path": "notes.txt"}, "call-7"), answer("read them")])
    handle = orch.spawn_subagent(SubAgentConfig("general", "read the notes", workspace=str(tmp_path), permissive=True))
    stream = handle.events()
    assert handle.wait() == "read them"
    events = events_until_completed(stream)
    kinds = [e["event_type"] for e in events]
    started = next(e for e in events if e["event_type"] == "tool_execution_started")
    completed = next(e for e in events if e["event_type"] == "tool_execution_completed")
    assert kinds.index("tool_execution_started") < kinds.index("tool_execution_completed")
    assert (started["tool_id"], started["tool_name"], started["args"]) == ("call-7", "read", {"file_path": "notes.txt"})
    assert (completed["tool_id"], completed["exit_code"]) == ("call-7", 0)
    assert "needle in the notes" in completed["result"]
    progress = next(e for e in events if e["event_type"] == "sub_agent_progress")
    assert (progress["step"], progress["total_steps"], progress["message"]) == (1, 0, "Completed tool call 1")
    internal = [e["type"] for e in events if e["event_type"] == "sub_agent_internal_event"]
    assert "turn_start" in internal and "agent_start" in internal
    assert events[-1]["success"] is True and events[-1]["output"] == "read them"
    # The model got the prompt and the tool's output.
    assert "read the notes" in json.dumps(request_bodies(scripted_provider)[0]["messages"])
    assert "needle in the notes" in "".join(map(str, tool_results_sent(scripted_provider, 1)))
    # The session is gone from the orchestrator once the run has ended.
    assert orch.pending_external_tasks_for(handle.id) == []
    assert orch.get_all_states() == [(handle.id, 'Completed { success: true, output: "read them" }')]


def test_the_host_serves_the_external_tasks_of_a_sub_agent(scripted_provider, orch, tmp_path):
    (tmp_path / "a.txt").write_text("what the file says\n")
    scripted_provider.script(
        [
            tool_call("read", {"file_path": "a.txt"}, "call-1"),
            tool_call("read", {"file_path": "b.txt"}, "call-2"),
            answer("host answered twice"),
        ]
    )
    config = SubAgentConfig(
        "general", "read both", workspace=str(tmp_path), permissive=True, lane_config=external_query_lane()
    )
    handle = orch.spawn_subagent(config)
    sub_agent = handle.id

    [first] = wait_until(lambda: orch.pending_external_tasks_for(sub_agent))
    assert list(first) == ["task_id", "command_type", "payload", "lane"]
    assert (first["command_type"], first["lane"]) == ("read", "Query")
    assert json.loads(first["payload"]) == {"file_path": "a.txt"} and " " not in first["payload"]
    assert orch.pending_external_tasks_for("subagent-99") == []
    assert orch.complete_external_task("subagent-99", first["task_id"], True) is False

    # Wrong argument types are refused before anything happens.
    with pytest.raises(TypeError, match="argument 'result'"):
        orch.complete_external_task(sub_agent, first["task_id"], True, {"output": "x"})
    with pytest.raises(TypeError, match="argument 'success'"):
        orch.complete_external_task(sub_agent, first["task_id"], 1, '{"output": "x"}')
    assert orch.pending_external_tasks_for(sub_agent) == [first]

    result = json.dumps({"output": "what the host says"})
    assert orch.complete_external_task(sub_agent, first["task_id"], success=True, result=result) is True
    assert orch.complete_external_task(sub_agent, first["task_id"], True, result) is False

    # Text that is not JSON completes the task with a null result, which the
    # session reports to the model as a tool error.
    [second] = wait_until(lambda: orch.pending_external_tasks_for(sub_agent))
    assert json.loads(second["payload"]) == {"file_path": "b.txt"}
    assert orch.complete_external_task(sub_agent, second["task_id"], True, "not json {") is True

    assert handle.wait() == "host answered twice"
    first_results = "".join(map(str, tool_results_sent(scripted_provider, 1)))
    assert "what the host says" in first_results and "what the file says" not in first_results
    second_results = "".join(map(str, tool_results_sent(scripted_provider, 2)))
    assert "Queue result missing 'output' field for tool 'read'" in second_results
    kinds = [e["event_type"] for e in events_until_completed(handle.events())]
    assert kinds.count("external_task_pending") == 2 and kinds.count("external_task_completed") == 2


def test_blocking_methods_inside_a_python_hook_raise_instead_of_hanging(scripted_provider, agent, orch, tmp_path):  # noqa: F811
    handle = Orchestrator.create().spawn_subagent(SubAgentConfig("general", "placeholder"))
    stream = handle.events()
    (tmp_path / "notes.txt").write_text("alpha\n")
    session = agent.session(str(tmp_path), permissive=True)
    seen = {}

    def hook(event):
        seen["id"] = handle.id
        for name, call in [
            ("active_count", orch.active_count),
            ("wait_all", orch.wait_all),
            ("state", handle.state),
            ("wait", handle.wait),
            ("recv", lambda: stream.recv(0)),
        ]:
            try:
                call()
                seen[name] = "returned"
            except RuntimeError as e:
                seen[name] = str(e)

    session.register_hook("probe", "pre_tool_use", None, None, hook)
    scripted_provider.script([tool_call("read", {"file_path": "notes.txt"}), answer("done")])
    assert session.send("read").text == "done"
    assert seen.pop("id") == handle.id
    assert set(seen) == {"active_count", "wait_all", "state", "wait", "recv"}
    for text in seen.values():
        assert text.startswith("Cannot block on the rir_uruz runtime from one of its own threads")
    handle.wait()


def cancel_and_wait(handle):
    handle.cancel()
    with pytest.raises(RuntimeError, match="^Wait failed: SubAgent was cancelled$"):
        handle.wait()


@pytest.mark.parametrize(
    "lane, call",
    [
        ("query", tool_call("read", {"file_path": "notes.txt"})),
        ("execute", tool_call("bash", {"command": "touch ran"})),
    ],
    ids=["query", "execute"],
)
def test_a_cancelled_sub_agent_withdraws_the_task_it_handed_to_the_host(scripted_provider, orch, tmp_path, lane, call):
    lanes = SessionQueueConfig()
    lanes.set_lane_handler(lane, "external", 2**62)
    scripted_provider.script([call, answer("never asked")])
    handle = orch.spawn_subagent(
        SubAgentConfig("general", "go", workspace=str(tmp_path), permissive=True, lane_config=lanes)
    )
    [task] = wait_until(lambda: orch.pending_external_tasks_for(handle.id))
    cancel_and_wait(handle)
    wait_until(lambda: orch.pending_external_tasks_for(handle.id) == [])
    assert orch.complete_external_task(handle.id, task["task_id"], True, '{"output": "late"}') is False
    assert not (tmp_path / "ran").exists()


def test_a_cancelled_sub_agent_kills_its_running_queued_command(scripted_provider, orch, tmp_path):
    scripted_provider.script([tool_call("bash", {"command": f"echo $$ > pid; exec sleep {LONG_SLEEP}"}), answer("x")])
    handle = orch.spawn_subagent(
        SubAgentConfig("general", "go", workspace=str(tmp_path), permissive=True, lane_config=SessionQueueConfig())
    )
    pid_file = tmp_path / "pid"
    pid = int(wait_until(lambda: pid_file.exists() and pid_file.read_text().strip()))
    cancel_and_wait(handle)
    wait_until(lambda: process_gone(pid))
