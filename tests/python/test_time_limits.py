"""Time limits at their extremes: a tool time-out of no time answers every send,
and limits too long for the clock are no limits at all."""

import pytest

from provider_agent import answer, make_agent, tool_call
from rir_uruz import SessionQueueConfig


def tool_ends(session, provider, arguments):
    """The tool_end events of a prompt whose model asks for one bash call."""
    provider.script([tool_call("bash", arguments), answer("done")])
    return [e for e in session.stream("run it") if e.event_type == "tool_end"]


def test_a_tool_time_out_of_no_time_answers_every_send(scripted_provider, tmp_path):
    # The time-out lands at any moment of the command's run, also as its output
    # readers start: each send still ends, with the time-out as the tool's result.
    session = make_agent(scripted_provider).session(str(tmp_path), tool_timeout_ms=0, permissive=True)
    outputs = set()
    for i in range(40):
        scripted_provider.script([tool_call("bash", {"command": "echo hi"}, f"call-{i}"), answer("done")])
        assert session.send("go").text == "done"
        tool_messages = [m for m in session.history() if m["role"] == "user" and "tool_result" in str(m)]
        outputs.add(str(tool_messages[-1]["content"][-1]["content"]))
    timed_out = "Tool execution error: Tool 'bash' timed out after 0ms [transient \u2014 you may retry this tool call]"
    assert outputs <= {timed_out, "hi\n"}, outputs
    assert timed_out in outputs


LONGEST_MS = 2**64 - 1


@pytest.mark.parametrize(
    "session_args,arguments",
    [
        ({"tool_timeout_ms": LONGEST_MS}, {"command": "echo hi"}),
        ({"tool_timeout_ms": 10**13}, {"command": "echo hi"}),
        ({}, {"command": "echo hi", "timeout": 10**13}),
        ({}, {"command": "echo hi", "timeout": LONGEST_MS}),
    ],
    ids=["tool_timeout_ms 2**64-1", "tool_timeout_ms 10**13", "bash timeout 10**13", "bash timeout 2**64-1"],
)
def test_a_limit_past_the_clock_lets_the_command_run(scripted_provider, tmp_path, session_args, arguments):
    session = make_agent(scripted_provider).session(str(tmp_path), permissive=True, **session_args)
    [end] = tool_ends(session, scripted_provider, arguments)
    assert (end.tool_output, end.exit_code) == ("hi\n", 0)


@pytest.mark.parametrize("timeout_ms", [10**13, LONGEST_MS])
def test_a_queue_time_out_past_the_clock_lets_commands_run(scripted_provider, tmp_path, timeout_ms):
    config = SessionQueueConfig()
    config.set_timeout(timeout_ms)
    session = make_agent(scripted_provider).session(str(tmp_path), queue_config=config, permissive=True)
    assert session.submit("query", lambda: 7) == 7
    [end] = tool_ends(session, scripted_provider, {"command": "echo hi"})
    assert (end.tool_output, end.exit_code) == ("hi\n", 0)
