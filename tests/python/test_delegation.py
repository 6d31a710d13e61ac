"""The task tool as a host sees it through the scripted provider: a sub-agent's
start and end in the session's event stream, with their fields."""

from provider_agent import agent, answer, request_bodies, session, tool_call  # noqa: F401 (fixtures)


def test_a_task_call_shows_the_sub_agent_between_its_start_and_end(scripted_provider, session):
    scripted_provider.script(
        [
            tool_call("task", {"agent": "explore", "description": "Find the files", "prompt": "List them"}),
            answer("Two files."),
            answer("The child found two files."),
        ]
    )
    events = list(session.stream("Delegate the search"))
    kinds = [e.event_type for e in events]
    start = events[kinds.index("subagent_start")]
    end = events[kinds.index("subagent_end")]
    assert kinds.index("subagent_start") < kinds.index("subagent_end")
    assert (start.tool_name, start.prompt) == ("explore", "Find the files")
    assert start.tool_id.startswith("task-") and start.text == "subagent-" + start.tool_id
    assert (end.tool_id, end.text, end.tool_name) == (start.tool_id, start.text, "explore")
    assert (end.tool_output, end.exit_code) == ("Two files.", 0)
    # The child's own end is not in the stream: it would end the host's reading.
    assert kinds.count("end") == 1 and events[-1].text == "The child found two files."
    child = request_bodies(scripted_provider)[1]
    assert child["messages"][-1]["content"] == "List them"
    assert "task" not in {t["function"]["name"] for t in child["tools"]}
