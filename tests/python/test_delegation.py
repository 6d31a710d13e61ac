"""The delegation tools as a host sees them through the scripted provider: a
sub-agent's start and end in the session's event stream, with their fields, and the
model that the runs a tool starts call after a switch of model."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from provider_agent import (  # noqa: F401 (fixtures)
    MODELS,
    agent,
    answer,
    model_requests,
    provider_hcl,
    providers,
    providers_hcl,
    request_bodies,
    session,
    tool_call,
)
from rir_uruz import Agent, SessionOptions
from sanitizer_support import CHILD_MEMORY, UNDER_ASAN, assert_memory_below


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


# Nine anchors, each a list of nine aliases of the one before: 9^9 scalars in under
# 600 bytes once expanded.
ALIAS_BOMB = "l0: &l0 [x, x, x, x, x, x, x, x, x]\n" + "".join(
    f"l{i}: &l{i} [{', '.join([f'*l{i - 1}'] * 9)}]\n" for i in range(1, 9)
)


def test_an_alias_bomb_among_agent_definitions_is_refused_in_bounded_memory(scripted_provider, tmp_path):
    agents = tmp_path / "agents"
    agents.mkdir()
    (agents / "bomb.yaml").write_text("name: bomb\ndescription: d\n" + ALIAS_BOMB)
    (agents / "bomb.md").write_text("---\nname: bomb-md\ndescription: d\n" + ALIAS_BOMB + "---\nBody.\n")
    (agents / "good.md").write_text("---\nname: good\ndescription: d\n---\nYou are good.\n")
    assert len((agents / "bomb.yaml").read_text()) < 600
    config = tmp_path / "agent.hcl"
    config.write_text(provider_hcl(scripted_provider.base_url) + f"agent_dirs = [{json.dumps(str(agents))}]\n")
    tasks = [{"agent": name, "description": name, "prompt": "Say hi"} for name in ("bomb", "bomb-md", "good")]
    scripted_provider.script([tool_call("parallel_task", {"tasks": tasks}), answer("hi from good"), answer("done")])
    code = CHILD_MEMORY + textwrap.dedent(f"""
        import resource
        # A refused document costs little; an expanded one would pass this long before its end.
        if not {UNDER_ASAN}:
            resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
        from rir_uruz import Agent
        before = reset_peak()
        session = Agent.create({str(config)!r}).session({str(tmp_path)!r}, permissive=True)
        session.send("Delegate")
        print((kib("VmHWM") - before) // 1024)
    """)
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    assert_memory_below(int(child.stdout), 64)
    for name in ("bomb.yaml", "bomb.md"):
        assert f"Failed to parse agent file {agents / name}: " in child.stderr
    assert child.stderr.count("YAML document expands to more than 100000 nodes") == 2
    result = request_bodies(scripted_provider)[-1]["messages"][-1]["content"]
    assert "--- Task 1 (bomb) [ERR] ---\nTask failed: Unknown agent type: 'bomb'" in result
    assert "--- Task 2 (bomb-md) [ERR] ---\nTask failed: Unknown agent type: 'bomb-md'" in result
    assert "--- Task 3 (good) [OK] ---\nhi from good" in result


def test_a_long_parallel_task_list_runs_eight_at_a_time_in_bounded_memory(scripted_provider, tmp_path):
    count = 500
    tasks = [{"agent": "explore", "description": f"job {i}", "prompt": f"Job {i}"} for i in range(count)]
    # Children that take a while to answer: run all at once, every one of them would be alive together.
    replies = [answer("ok", delay_ms=100)] * count
    scripted_provider.script([tool_call("parallel_task", {"tasks": tasks})] + replies + [answer("all done")])
    code = CHILD_MEMORY + textwrap.dedent(f"""
        from rir_uruz import Agent
        session = Agent.create({provider_hcl(scripted_provider.base_url)!r}).session({str(tmp_path)!r}, permissive=True)
        before = reset_peak()
        running = most = 0
        for event in session.stream("Fan out"):
            running += {{"subagent_start": 1, "subagent_end": -1}}.get(event.event_type, 0)
            most = max(most, running)
            if event.event_type == "end":
                text = event.text
        print((kib("VmHWM") - before) // 1024)
        print(most)
        print(text)
    """)
    # Two malloc arenas: glibc would otherwise give each of the engine's worker
    # threads (two per core) an arena of its own, whose free space the peak counts,
    # and the figure would grow with the machine rather than with the children.
    env = {**os.environ, "MALLOC_ARENA_MAX": "2"}
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=100, env=env)
    assert child.returncode == 0, child.stderr
    grown_mib, most, text = child.stdout.splitlines()
    assert text == "all done"
    # A child's end is in the stream before the start of the one that takes its place.
    assert 1 <= int(most) <= 8
    # Five hundred children alive at once take tens of MiB.
    assert_memory_below(int(grown_mib), 16)
    result = request_bodies(scripted_provider)[-1]["messages"][-1]["content"]
    assert result.startswith(f"Executed {count} tasks in parallel:\n\n")
    heads = [block.split(" ---\n")[0] for block in result.split("\n\n--- ")[1:]]
    assert heads == [f"Task {k} (explore) [OK]" for k in range(1, count + 1)]


def said(text, when=None):
    """A text answer of the messages protocol."""
    reply = {
        "anthropic": {"content": [{"type": "text", "text": text}], "usage": {"input_tokens": 5, "output_tokens": 1}}
    }
    return {**reply, "when": when} if when else reply


def calls(name, arguments):
    """An answer of the messages protocol asking for one call."""
    use = {"type": "tool_use", "id": "toolu_01Nested", "name": name, "input": arguments}
    return {"anthropic": {"content": [use], "usage": {"input_tokens": 5, "output_tokens": 1}}}


def job(name):
    return {"agent": "explore", "description": f"job {name}", "prompt": f"Job {name}"}


# A tool that calls the model itself or through runs it starts: its arguments, and
# the answers of those calls.
NESTED = {
    "task": (job("one"), [said("child")]),
    "parallel_task": (
        {"tasks": [job("one"), job("two")]},
        # The two children ask at once: each answer goes to the request that names its job.
        [said("first", when="Job one"), said("second", when="Job two")],
    ),
    "Skill": ({"skill_name": "greeter", "prompt": "greet"}, [said("hello")]),
    "run_team": ({"goal": "survey"}, [said('{"tasks": ["list the files"]}'), said("files"), said("APPROVED: ok")]),
    "agentic_parse": ({"path": "note.txt", "query": "What is in it?"}, [said("alpha and beta")]),
}


@pytest.mark.parametrize("name", NESTED)
def test_after_a_switch_of_model_the_runs_a_tool_starts_call_the_new_model(providers, tmp_path, name):
    (tmp_path / "note.txt").write_text("alpha\nbeta\n")
    options = SessionOptions()
    options.add_instruction("greeter", "Greet whoever asks.")
    session = Agent.create(providers_hcl(providers)).session(str(tmp_path), options, permissive=True)
    providers["openai"].script([answer("hi")])
    assert session.send("hello").text == "hi"
    session.send(f"/model {MODELS['anthropic']}")
    arguments, nested = NESTED[name]
    providers["anthropic"].script([calls(name, arguments), *nested, said("done")])

    assert session.send("go").text == "done"
    # The model switched away from got the prompt before the switch only; the new
    # one every call: the turn's two and each of the tool's own.
    assert len(model_requests(providers["openai"])) == 1
    assert len(model_requests(providers["anthropic"])) == 2 + len(nested)
    result = next(b for m in session.history() for b in m["content"] if b["type"] == "tool_result")
    assert result["is_error"] is False
    assert "failed" not in json.dumps(result["content"])
