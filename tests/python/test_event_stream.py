"""Event streams of streamed prompts through the scripted provider: the events of a
run, sync and async iteration, the end of a stream, concurrent use, and a
process that exits while a stream runs."""

import asyncio
import os
import subprocess
import sys
import threading
import time

import pytest

from provider_agent import agent, answer, session, tool_call  # noqa: F401 (fixtures)
from rir_uruz import AgentEvent, EventStream, EventType


def shape(event):
    return (
        event.event_type,
        event.text,
        event.tool_name,
        event.tool_id,
        event.tool_output,
        event.exit_code,
        event.turn,
        event.prompt,
        event.error,
        event.total_tokens,
        event.question,
        event.answer,
    )


def tool_run(scripted_provider):
    scripted_provider.script(
        [
            tool_call("bash", {"command": "echo from-the-tool; exit 3"}),
            answer("All done.", pieces=["All ", "done."], prompt_tokens=9, completion_tokens=2),
        ]
    )


class TestEventsOfARun:
    def test_a_run_with_a_tool_call(self, scripted_provider, session):
        tool_run(scripted_provider)
        stream = session.stream("Run the tool")
        assert isinstance(stream, EventStream) and iter(stream) is stream
        events = list(stream)
        assert all(isinstance(e, AgentEvent) for e in events)
        kinds = [e.event_type for e in events]
        assert kinds[:3] == ["start", "turn_start", "tool_start"]
        assert kinds[-1] == "end" and kinds.count("end") == 1
        start = events[0]
        assert shape(start) == ("start", None, None, None, None, None, None, "Run the tool", None, None, None, None)
        assert events[1].turn == 1
        tool_start = events[2]
        assert (tool_start.tool_name, tool_start.tool_id) == ("bash", "call-1")
        assert repr(tool_start) == "AgentEvent(type='tool_start', tool='bash')"
        tool_end = next(e for e in events if e.event_type == "tool_end")
        assert (tool_end.tool_name, tool_end.tool_id, tool_end.exit_code) == ("bash", "call-1", 1)
        assert "from-the-tool" in tool_end.tool_output
        deltas = [e.text for e in events if e.event_type == "text_delta"]
        assert deltas == ["All ", "done."]
        turn_ends = [e for e in events if e.event_type == "turn_end"]
        assert [e.turn for e in turn_ends] == [1, 2]
        end = events[-1]
        assert (end.text, end.total_tokens) == ("All done.", 17)
        assert repr(end) == "AgentEvent(type='end', tokens=17)"

    def test_after_the_end_the_stream_is_exhausted(self, scripted_provider, session):
        scripted_provider.script([answer("short")])
        stream = session.stream("q")
        events = list(stream)
        assert events[-1].event_type == "end"
        for _ in range(2):
            with pytest.raises(StopIteration, match="^stream exhausted$"):
                next(stream)

    def test_a_failed_run_ends_with_an_error_event(self, scripted_provider, agent, tmp_path):
        session = agent.session(str(tmp_path), circuit_breaker_threshold=1)
        scripted_provider.script([{"status": 400, "json": {"error": {"message": "refused by provider"}}}] * 2)
        events = list(session.stream("q"))
        assert events[-1].event_type == "error"
        assert "refused by provider" in events[-1].error
        assert repr(events[-1]) == "AgentEvent(type='error')"

    def test_text_delta_repr_quotes_its_text(self, scripted_provider, session):
        scripted_provider.script([answer('say "hi"\tnow')])
        delta = next(e for e in session.stream("q") if e.event_type == "text_delta")
        assert repr(delta) == 'AgentEvent(type=\'text_delta\', text="say \\"hi\\"\\tnow")'
        assert str(delta) == repr(delta)

    def test_events_are_read_only(self, scripted_provider, session):
        scripted_provider.script([answer("x")])
        event = next(iter(session.stream("q")))
        with pytest.raises(AttributeError):
            event.text = "changed"


EVENT_TYPES = [
    ("START", "start"),
    ("TURN_START", "turn_start"),
    ("TEXT_DELTA", "text_delta"),
    ("TOOL_START", "tool_start"),
    ("TOOL_END", "tool_end"),
    ("TOOL_OUTPUT_DELTA", "tool_output_delta"),
    ("TURN_END", "turn_end"),
    ("END", "end"),
    ("ERROR", "error"),
    ("CONFIRMATION_REQUIRED", "confirmation_required"),
    ("CONFIRMATION_RECEIVED", "confirmation_received"),
    ("CONFIRMATION_TIMEOUT", "confirmation_timeout"),
    ("EXTERNAL_TASK_PENDING", "external_task_pending"),
    ("EXTERNAL_TASK_COMPLETED", "external_task_completed"),
    ("PERMISSION_DENIED", "permission_denied"),
]


def test_event_type_constants_name_the_delivered_kinds(scripted_provider, session):
    assert [(n, getattr(EventType, n)) for n, _ in EVENT_TYPES] == EVENT_TYPES
    tool_run(scripted_provider)
    delivered = {e.event_type for e in session.stream("q")}
    constants = {v for _, v in EVENT_TYPES}
    assert {"start", "turn_start", "tool_start", "tool_end", "text_delta", "turn_end", "end"} <= delivered
    assert delivered - constants <= {"tool_input_delta"}


class TestAsync:
    async def test_async_for_gives_the_same_events_as_for(self, scripted_provider, session, tmp_path):
        # A tool without streamed output, so that the order of the events is fixed.
        (tmp_path / "notes.txt").write_text("the notes\n")

        def script():
            scripted_provider.script(
                [tool_call("read", {"file_path": "notes.txt"}), answer("Read.", pieces=["Re", "ad."])]
            )

        script()
        synced = [shape(e) for e in session.stream("same prompt")]
        script()
        stream = session.stream("same prompt")
        assert stream.__aiter__() is stream
        awaited = [shape(e) async for e in stream]
        assert awaited == synced
        assert [k for k, *_ in awaited].count("tool_end") == 1 and awaited[-1][0] == "end"
        with pytest.raises(StopAsyncIteration, match="^stream exhausted$"):
            await stream.__anext__()

    def test_anext_without_a_running_loop(self, scripted_provider, session):
        scripted_provider.script([answer("x")])
        stream = session.stream("q")
        with pytest.raises(RuntimeError, match="no running event loop"):
            stream.__anext__()
        assert [e.event_type for e in stream][-1] == "end"

    async def test_gathered_awaitables_take_consecutive_events(self, scripted_provider, session):
        scripted_provider.script([answer("abc", pieces=["a", "b", "c"])])
        stream = session.stream("q")
        first = await stream.__anext__()
        assert first.event_type == "start"
        # Which of the two takes the first event is not fixed; together they take
        # the next two, each once.
        pair = await asyncio.gather(stream.__anext__(), stream.__anext__())
        rest = [e async for e in stream]
        assert sorted((e.event_type, e.text) for e in pair) == [("text_delta", "a"), ("turn_start", None)]
        kinds = [e.event_type for e in rest]
        assert kinds == ["text_delta", "text_delta", "turn_end", "end"]
        assert [e.text for e in rest if e.event_type == "text_delta"] == ["b", "c"]

    async def test_a_cancelled_wait_loses_no_event(self, scripted_provider, session):
        # The answer comes only after a pause; the wait for it is given up.
        scripted_provider.script([answer("late", delay_ms=600)])
        stream = session.stream("q")
        seen = [await stream.__anext__(), await stream.__anext__()]
        assert [e.event_type for e in seen] == ["start", "turn_start"]
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(stream.__anext__(), 0.05)
        seen += [e async for e in stream]
        kinds = [e.event_type for e in seen]
        assert kinds == ["start", "turn_start", "text_delta", "turn_end", "end"]

    def test_a_cancelled_wait_does_not_hang_the_loop_at_shutdown(self, scripted_provider, session):
        scripted_provider.script([answer("never awaited", delay_ms=1500)])
        stream = session.stream("q")

        async def give_up():
            task = asyncio.ensure_future(stream.__anext__())
            await asyncio.sleep(0)
            task.cancel()
            pending = asyncio.ensure_future(stream.__anext__())
            await asyncio.sleep(0.05)
            return pending

        # asyncio.run returns although waits are still open when the loop closes.
        asyncio.run(give_up())
        assert [e.event_type for e in stream][-1] == "end"


class TestConcurrentUse:
    def test_a_second_reader_is_refused_while_one_waits(self, scripted_provider, session):
        scripted_provider.script([answer("slow answer", delay_ms=3000)])
        stream = session.stream("q")
        got = []

        def read_all():
            for event in stream:
                got.append(event.event_type)

        reader = threading.Thread(target=read_all)
        reader.start()
        # The reader has taken the events before the model call and waits in next().
        while len(got) < 2:
            time.sleep(0.01)
        time.sleep(0.3)
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            next(stream)
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            stream.__anext__()
        reader.join(30)
        assert got == ["start", "turn_start", "text_delta", "turn_end", "end"]

    def test_a_dropped_stream_does_not_stop_the_run(self, scripted_provider, session, tmp_path):
        scripted_provider.script(
            [tool_call("write", {"file_path": "made.txt", "content": "written"}), answer("wrote it")]
        )
        stream = session.stream("write a file")
        assert next(stream).event_type == "start"
        del stream
        target = tmp_path / "made.txt"
        deadline = time.monotonic() + 30
        while len(scripted_provider.requests()) < 2 and time.monotonic() < deadline:
            time.sleep(0.02)
        assert target.read_text() == "written"
        assert len(scripted_provider.requests()) == 2


EXIT_WHILE_STREAMING = """
import asyncio, sys, tempfile
sys.path.insert(0, {tests!r})
from provider_agent import provider_hcl
from rir_uruz import Agent
agent = Agent.create(provider_hcl({url!r}))
session = agent.session(tempfile.mkdtemp())
stream = session.stream("long job")
print(next(stream).event_type, flush=True)
if {use_async!r}:
    async def wait_a_little():
        try:
            await asyncio.wait_for(stream.__anext__(), 0.5)
            await asyncio.wait_for(stream.__anext__(), 0.5)
        except asyncio.TimeoutError:
            print("gave up", flush=True)
    asyncio.run(wait_a_little())
"""


@pytest.mark.parametrize("use_async", [False, True], ids=["sync", "async"])
def test_a_process_exits_cleanly_with_a_stream_still_running(scripted_provider, use_async):
    # The model keeps the answer open much longer than the process lives.
    scripted_provider.script(
        [
            {
                "endless": {"chunk": ": still thinking\n\n", "delay_ms": 50},
                "headers": {"Content-Type": "text/event-stream"},
            }
        ]
    )
    code = EXIT_WHILE_STREAMING.format(
        tests=os.path.dirname(__file__), url=scripted_provider.base_url, use_async=use_async
    )
    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=dict(os.environ)
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.split()
    assert lines[0] == "start"
    assert ("gave up" in result.stdout) == use_async
    # The process went while the model was still answering.
    deadline = time.monotonic() + 10
    while not scripted_provider.requests()[-1]["client_gone"] and time.monotonic() < deadline:
        time.sleep(0.05)
    assert scripted_provider.requests()[-1]["client_gone"]
