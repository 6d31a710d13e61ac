"""The Session's lane-queue methods: sessions without a queue, Python callables
run as queued commands, handler modes, external tasks completed from another
thread, statistics, metrics and dead letters."""

import inspect
import json
import math
import re
import threading
import time

import pytest

from orchestrator_support import wait_until
from process_support import LONG_SLEEP, process_gone
from provider_agent import agent, answer, request_bodies, tool_call  # noqa: F401
from rir_uruz import Session, SessionQueueConfig


def wait_for(condition, timeout=10.0):
    """Polls `condition` until it gives a true value, which it returns."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.01)
    pytest.fail("condition not met in time")


class Submitter:
    """Runs one submit on a thread of its own and keeps its result or error."""

    def __init__(self, session, lane, callable_):
        self.result = None
        self.error = None
        self.thread = threading.Thread(target=self._run, args=(session, lane, callable_))
        self.thread.start()

    def _run(self, session, lane, callable_):
        try:
            self.result = session.submit(lane, callable_)
        except Exception as e:  # noqa: BLE001 - kept for the test to look at
            self.error = e

    def join(self):
        self.thread.join(timeout=30)
        assert not self.thread.is_alive()
        return self


@pytest.fixture
def plain(agent, tmp_path):  # noqa: F811
    return agent.session(str(tmp_path))


def queued_session(agent, tmp_path, setup=None):  # noqa: F811
    """A session with a queue, whose tools all may run."""
    config = SessionQueueConfig()
    if setup:
        setup(config)
    return agent.session(str(tmp_path), queue_config=config, permissive=True)


@pytest.fixture
def queued(agent, tmp_path):  # noqa: F811
    return queued_session(agent, tmp_path)


class TestWithoutAQueue:
    @pytest.mark.parametrize(
        "call, expected",
        [
            (lambda s: s.has_queue(), False),
            (lambda s: s.set_lane_handler("query", "external"), None),
            (lambda s: s.complete_external_task("any"), False),
            (lambda s: s.pending_external_tasks(), []),
            (
                lambda s: s.queue_stats(),
                {"total_pending": 0, "total_active": 0, "external_pending": 0, "lanes": {}},
            ),
            (lambda s: s.dead_letters(), []),
            (lambda s: s.queue_metrics(), None),
        ],
        ids=["has_queue", "set_lane_handler", "complete", "pending", "stats", "dead_letters", "metrics"],
    )
    def test_fixed_answers(self, plain, call, expected):
        assert call(plain) == expected

    @pytest.mark.parametrize(
        "call, text",
        [
            (lambda s: s.submit("query", lambda: 1), "submit failed: No queue configured on this session"),
            (
                lambda s: s.submit_batch("query", [lambda: 1]),
                "submit_batch failed: No queue configured on this session",
            ),
        ],
        ids=["submit", "submit_batch"],
    )
    def test_submits_fail(self, plain, call, text):
        with pytest.raises(RuntimeError) as raised:
            call(plain)
        assert str(raised.value) == text

    @pytest.mark.parametrize(
        "call, text",
        [
            (lambda s: s.set_lane_handler("Query"), "Invalid lane 'Query'"),
            (lambda s: s.set_lane_handler("query", "remote"), "Invalid handler mode 'remote'"),
            (lambda s: s.submit("compute", lambda: 1), "Invalid lane 'compute'"),
            (lambda s: s.submit_batch("compute", [lambda: 1]), "Invalid lane 'compute'"),
        ],
    )
    def test_names_are_still_checked(self, plain, call, text):
        with pytest.raises(ValueError, match=text):
            call(plain)


def test_signatures_as_introspection_reports_them():
    expected = {
        "has_queue": "(self, /)",
        "set_lane_handler": "(self, /, lane, mode='internal', timeout_ms=60000)",
        "complete_external_task": "(self, /, task_id, success=True, result=None, error=None)",
        "pending_external_tasks": "(self, /)",
        "queue_stats": "(self, /)",
        "dead_letters": "(self, /)",
        "queue_metrics": "(self, /)",
        "submit": "(self, /, lane, callable)",
        "submit_batch": "(self, /, lane, callables)",
    }
    assert {name: str(inspect.signature(getattr(Session, name))) for name in expected} == expected
    assert Session.submit.__doc__.startswith("Args:")
    assert Session.queue_metrics.__doc__.startswith("Get a detailed metrics snapshot from the queue.")


class TestSubmit:
    def test_a_callable_on_generate_returns_an_equal_dict(self, queued):
        assert queued.has_queue() is True
        value = {"text": "é", "n": [1, 2.5, None, True], "nested": {"a": {}}}
        assert queued.submit("generate", lambda: value) == value
        assert queued.submit(lane="control", callable=lambda: "plain text") == "plain text"

    def test_a_failing_callable_raises_its_error(self, queued):
        def fails():
            raise KeyError("gone")

        with pytest.raises(RuntimeError) as raised:
            queued.submit("query", fails)
        assert str(raised.value).startswith("command failed: ")
        assert "gone" in str(raised.value)

    def test_a_batch_keeps_input_order_and_runs_concurrently(self, queued):
        started = []
        release = threading.Event()

        def work(i):
            def run():
                started.append(i)
                if len(started) == 4:
                    release.set()
                # The first item waits until all four have started: only a lane
                # that runs them side by side lets it finish.
                if i == 0:
                    assert release.wait(10)
                return {"i": i}

            return run

        assert queued.submit_batch("query", [work(i) for i in range(4)]) == [{"i": i} for i in range(4)]
        assert queued.submit_batch("query", ()) == []

    def test_a_failure_in_a_batch_is_raised_without_a_prefix(self, queued):
        def second():
            raise ValueError("second broke")

        with pytest.raises(RuntimeError) as raised:
            queued.submit_batch("query", [lambda: 1, second, lambda: 3])
        text = str(raised.value)
        assert text.startswith("command failed: ") and "second broke" in text
        assert "submit_batch failed" not in text

    @pytest.mark.parametrize(
        "callables, text",
        [("abc", "argument 'callables': Can't extract `str` to `Vec`"), (7, "argument 'callables'")],
    )
    def test_a_batch_must_be_a_sequence_other_than_str(self, queued, callables, text):
        with pytest.raises(TypeError) as raised:
            queued.submit_batch("query", callables)
        assert text in str(raised.value)
        assert queued.queue_stats()["total_pending"] == 0


class TestIntsPast64Bits:
    """An int the engine's JSON cannot hold is refused, never given back as another number."""

    EDGES = [2**64 - 1, -(2**63), 0]

    def test_a_callable_returning_an_edge_int_gets_it_back_equal(self, queued):
        for n in self.EDGES:
            value = queued.submit("control", lambda n=n: {"n": n, "list": [n]})
            assert value == {"n": n, "list": [n]} and type(value["n"]) is int

    @pytest.mark.parametrize("n", [2**64, 2**64 + 1, -(2**63) - 1, 10**400])
    def test_a_callable_returning_a_wider_int_fails_with_overflow(self, queued, n):
        with pytest.raises(RuntimeError) as raised:
            queued.submit("control", lambda: {"nested": [n]})
        text = str(raised.value)
        assert text.startswith("command failed: ") and "Failed to serialize result: OverflowError: " in text, text
        assert str(n)[:20] in text

    @pytest.mark.parametrize("n", [2**64 + 1, -(2**63) - 1])
    def test_an_external_result_with_a_wider_int_is_refused(self, queued, n):
        queued.set_lane_handler("query", "external", 30000)
        waiter = Submitter(queued, "query", lambda: 1)
        [task] = wait_for(queued.pending_external_tasks)
        with pytest.raises(OverflowError, match=str(n)):
            queued.complete_external_task(task["task_id"], True, {"n": n})
        # Strings that look like numbers are no numbers: they pass as they are.
        assert queued.complete_external_task(task["task_id"], True, {"n": 2**64 - 1, "s": str(n)}) is True
        assert waiter.join().result == {"n": 2**64 - 1, "s": str(n)}


class TestALaneOfConcurrencyZero:
    """A lane configured to run no command at once runs one at a time."""

    @pytest.mark.parametrize(
        "lane,stats_key,setter",
        [
            ("query", "Query", lambda c: c.set_query_concurrency(0)),
            ("execute", "Execute", lambda c: c.set_execute_concurrency(0)),
            ("generate", "Generate", lambda c: c.set_generate_concurrency(0)),
        ],
    )
    def test_submissions_run_one_at_a_time(self, agent, tmp_path, lane, stats_key, setter):  # noqa: F811
        session = queued_session(agent, tmp_path, setter)
        assert session.queue_stats()["lanes"][stats_key]["max_concurrency"] == 1
        running = []
        overlap = []

        def one():
            running.append(1)
            overlap.append(len(running))
            time.sleep(0.02)
            running.pop()
            return len(overlap)

        assert sorted(session.submit_batch(lane, [one, one, one])) == [1, 2, 3]
        assert overlap == [1, 1, 1]

    def test_a_tool_call_routed_there_runs(self, scripted_provider, agent, tmp_path):  # noqa: F811
        (tmp_path / "notes.txt").write_text("the notes\n")
        session = queued_session(agent, tmp_path, lambda c: c.set_query_concurrency(0))
        scripted_provider.script([tool_call("read", {"file_path": "notes.txt"}), answer("read it")])
        assert session.send("read the notes").text == "read it"
        assert "the notes" in json.dumps(request_bodies(scripted_provider)[1]["messages"])


class TestExternalTasks:
    def test_a_host_thread_completes_a_parked_callable(self, queued):
        queued.set_lane_handler("query", "external", 30000)
        ran = []
        waiter = Submitter(queued, "query", lambda: ran.append(1))
        [task] = wait_for(queued.pending_external_tasks)
        assert list(task) == ["task_id", "session_id", "lane", "command_type", "payload", "timeout_ms"]
        assert (task["lane"], task["command_type"], task["payload"], task["timeout_ms"]) == (
            "Query",
            "python",
            {},
            30000,
        )
        assert task["session_id"] != queued.session_id
        assert queued.queue_stats()["external_pending"] == 1
        assert queued.complete_external_task(task["task_id"], True, {"answer": [1, "two"]}) is True
        assert waiter.join().result == {"answer": [1, "two"]}
        assert queued.complete_external_task(task["task_id"], result={"again": 1}) is False
        assert queued.pending_external_tasks() == [] and ran == []

    def test_only_a_task_id_completes_with_an_empty_dict(self, queued):
        queued.set_lane_handler("execute", "external")
        waiter = Submitter(queued, "execute", lambda: 1)
        [task] = wait_for(queued.pending_external_tasks)
        # Only the lane and the mode given: the default time-out.
        assert task["timeout_ms"] == 60000
        assert queued.complete_external_task(task_id=task["task_id"]) is True
        assert waiter.join().result == {}

    def test_a_failure_reported_by_the_host_is_retried_then_raised(self, queued):
        queued.set_lane_handler("control", "external", 30000)
        waiter = Submitter(queued, "control", lambda: 1)
        ids = set()
        # The first attempt and three retries, each announced under the same id.
        for _ in range(4):
            [task] = wait_for(queued.pending_external_tasks)
            ids.add(task["task_id"])
            assert queued.complete_external_task(task["task_id"], False, None, "host says no") is True
        waiter.join()
        assert len(ids) == 1
        assert isinstance(waiter.error, RuntimeError)
        assert str(waiter.error).startswith("command failed: ") and "host says no" in str(waiter.error)

    @pytest.mark.parametrize(
        "result, error, text",
        [
            ({"x": math.nan}, ValueError, "Invalid JSON: "),
            ([1, 2], TypeError, "argument 'result'"),
            ("text", TypeError, "argument 'result'"),
            ({"x": object()}, TypeError, "not JSON serializable"),
        ],
        ids=["nan", "list", "str", "object"],
    )
    def test_results_that_are_not_json_objects_are_refused(self, queued, result, error, text):
        queued.set_lane_handler("query", "external", 30000)
        waiter = Submitter(queued, "query", lambda: 1)
        [task] = wait_for(queued.pending_external_tasks)
        with pytest.raises(error) as raised:
            queued.complete_external_task(task["task_id"], True, result)
        assert str(raised.value).startswith(text) if error is ValueError else text in str(raised.value)
        # The task is still waiting for a proper answer.
        assert queued.complete_external_task(task["task_id"], True, {"ok": True}) is True
        assert waiter.join().result == {"ok": True}


class TestHandlersAndRecords:
    def test_set_lane_handler_defaults_to_internal_and_later_submissions_follow_it(self, queued):
        queued.set_lane_handler("query", "hybrid", 5000)
        assert queued.queue_stats()["lanes"]["Query"]["handler_mode"] == "Hybrid"
        queued.set_lane_handler("query")
        assert queued.queue_stats()["lanes"]["Query"]["handler_mode"] == "Internal"
        assert queued.submit("query", lambda: 5) == 5

    def test_stats_name_every_lane(self, queued):
        stats = queued.queue_stats()
        assert (stats["total_pending"], stats["total_active"], stats["external_pending"]) == (0, 0, 0)
        assert sorted(stats["lanes"]) == ["Control", "Execute", "Generate", "Query"]
        query = stats["lanes"]["Query"]
        assert query == {"lane": "Query", "pending": 0, "active": 0, "max_concurrency": 4, "handler_mode": "Internal"}

    def test_dead_letters_keep_their_keys_in_order(self, agent, tmp_path):  # noqa: F811
        session = queued_session(agent, tmp_path, lambda c: c.enable_dlq())
        assert session.dead_letters() == []

        def fails():
            raise RuntimeError("always")

        with pytest.raises(RuntimeError, match="always"):
            session.submit("control", fails)
        [letter] = session.dead_letters()
        assert list(letter) == ["command_id", "command_type", "lane_id", "error", "attempts", "failed_at"]
        assert (letter["command_type"], letter["lane_id"], letter["attempts"]) == ("python", "control", 4)
        assert "always" in letter["error"]
        assert letter["command_id"]
        assert letter["failed_at"].endswith("Z")

    def test_metrics_only_when_enabled(self, agent, tmp_path, queued):  # noqa: F811
        assert queued.queue_metrics() is None
        session = queued_session(agent, tmp_path, lambda c: c.enable_metrics())
        session.submit("query", lambda: 1)
        # The lane engine keeps the metrics store but records nothing in it.
        assert session.queue_metrics() == {"counters": {}, "gauges": {}, "histograms": {}}


class TestRunsThroughTheQueue:
    """Prompts whose tool calls the scripted model asks for, run as queued commands."""

    @pytest.fixture
    def provider(self, scripted_provider):
        return scripted_provider

    def test_tool_calls_run_through_their_lanes_and_the_queue_announces_them(self, provider, agent, tmp_path):  # noqa: F811
        (tmp_path / "notes.txt").write_text("needle in the notes\n")
        session = queued_session(agent, tmp_path, lambda c: c.set_lane_handler("execute", "hybrid", 30000))
        provider.script(
            [
                tool_call("read", {"file_path": "notes.txt"}, "call-1"),
                tool_call("bash", {"command": "echo from-bash"}, "call-2"),
                answer("both done"),
            ]
        )
        events = list(session.stream("read, then run"))
        kinds = [e.event_type for e in events]
        # Only the hybrid Execute lane announces its commands: bash ran there,
        # read on the internal Query lane.
        pending = [e for e in events if e.event_type == "external_task_pending"]
        completed = [e for e in events if e.event_type == "external_task_completed"]
        assert [e.tool_name for e in pending] == ["bash"]
        assert [e.tool_id for e in completed] == [pending[0].tool_id] and completed[0].exit_code == 0
        assert kinds.index("external_task_pending") < kinds.index("external_task_completed")
        outputs = {e.tool_name: e.tool_output for e in events if e.event_type == "tool_end"}
        assert "needle in the notes" in outputs["read"] and "from-bash" in outputs["bash"]
        bodies = json.dumps(request_bodies(provider)[2]["messages"])
        assert "needle in the notes" in bodies and "from-bash" in bodies

    def test_a_host_answers_a_tool_call_parked_on_an_external_query_lane(self, provider, agent, tmp_path):  # noqa: F811
        (tmp_path / "notes.txt").write_text("what the file says\n")
        session = queued_session(agent, tmp_path, lambda c: c.set_lane_handler("query", "external", 30000))
        provider.script([tool_call("read", {"file_path": "notes.txt"}), answer("host answered")])
        seen = []

        def host():
            [task] = wait_for(session.pending_external_tasks)
            seen.append(task)
            session.complete_external_task(task["task_id"], True, {"output": "what the host says"})

        worker = threading.Thread(target=host)
        worker.start()
        assert session.send("read the notes").text == "host answered"
        worker.join(timeout=30)
        [task] = seen
        assert (task["lane"], task["command_type"], task["payload"]) == ("Query", "read", {"file_path": "notes.txt"})
        tool_result = session.history()[2]["content"][0]
        assert tool_result["type"] == "tool_result" and "what the host says" in json.dumps(tool_result)
        assert "what the file says" not in json.dumps(session.history())

    def test_a_timed_out_bash_on_the_execute_lane_runs_once(self, provider, agent, tmp_path):  # noqa: F811
        session = queued_session(agent, tmp_path, lambda c: c.set_timeout(1500))
        provider.script([tool_call("bash", {"command": "echo ran >> runs.txt; sleep 5"}), answer("gave up on it")])
        # A retry, or a second run outside the queue, would happen before the
        # prompt ends.
        assert session.send("append and wait").text == "gave up on it"
        assert (tmp_path / "runs.txt").read_text() == "ran\n"
        tool_result = session.history()[2]["content"][0]
        assert tool_result["is_error"] is True
        assert "Command timed out after 1.5s" in tool_result["content"]


def test_a_side_question_sees_the_time_a_parked_task_has_left(scripted_provider, agent, tmp_path):  # noqa: F811
    session = queued_session(agent, tmp_path, lambda c: c.set_lane_handler("query", "external", 60000))
    waiter = Submitter(session, "query", lambda: 1)
    [task] = wait_for(session.pending_external_tasks)
    time.sleep(0.3)
    scripted_provider.script([answer("still waiting")])
    assert session.btw("what is pending?").answer == "still waiting"
    session.complete_external_task(task["task_id"])
    waiter.join()
    text = json.dumps(request_bodies(scripted_provider)[0]["messages"])
    [remaining] = [int(m) for m in re.findall(r"python Query remaining=(\d+)ms", text)]
    assert 0 < remaining <= 60000 - 300


def send_cancelled(session, when_ready):
    """Sends a prompt and cancels it from another thread once `when_ready()` has
    returned; the prompt must end as a cancelled run does."""
    cancelled = []

    def cancel():
        when_ready()
        cancelled.append(session.cancel())

    canceller = threading.Thread(target=cancel)
    canceller.start()
    with pytest.raises(RuntimeError, match="^Agent execution failed: Operation cancelled by user$"):
        session.send("go")
    canceller.join(30)
    assert cancelled == [True]


class LaneHeld:
    """A host callable that holds a slot of `lane` until released."""

    def __init__(self, session, lane):
        self.release = threading.Event()
        started = threading.Event()

        def hold():
            started.set()
            return self.release.wait(60)

        self.submitter = Submitter(session, lane, hold)
        assert started.wait(30)

    def free(self):
        self.release.set()
        assert self.submitter.join().result is True


class TestCancelReachesQueuedCalls:
    """A cancelled prompt stops its tool call wherever the queue holds it, as it
    stops a direct call, and ends without waiting for the command."""

    @pytest.mark.parametrize(
        "lane, call, timeout_ms",
        [
            ("query", tool_call("read", {"file_path": "notes.txt"}), 2**62),
            ("execute", tool_call("bash", {"command": "touch ran"}), LONG_SLEEP * 1000),
        ],
        ids=["query", "execute"],
    )
    def test_a_call_handed_to_the_host_leaves_the_pending_list(
        self, scripted_provider, agent, tmp_path, lane, call, timeout_ms
    ):  # noqa: F811
        session = queued_session(agent, tmp_path, lambda c: c.set_lane_handler(lane, "external", timeout_ms))
        scripted_provider.script([call, answer("never asked")])
        tasks = []
        send_cancelled(session, lambda: tasks.extend(wait_for(session.pending_external_tasks)))
        assert session.pending_external_tasks() == []
        assert session.queue_stats()["external_pending"] == 0
        [task] = tasks
        assert session.complete_external_task(task["task_id"], True, {"output": "late"}) is False
        assert not (tmp_path / "ran").exists()

    def test_a_running_command_is_killed(self, scripted_provider, agent, tmp_path):  # noqa: F811
        session = queued_session(agent, tmp_path)
        scripted_provider.script(
            [tool_call("bash", {"command": f"echo $$ > pid; exec sleep {LONG_SLEEP}"}), answer("x")]
        )
        pid_file = tmp_path / "pid"
        send_cancelled(session, lambda: wait_until(lambda: pid_file.exists() and pid_file.read_text().strip()))
        wait_until(lambda: process_gone(int(pid_file.read_text())))
        stats = session.queue_stats()
        assert (stats["total_pending"], stats["total_active"]) == (0, 0)

    @pytest.mark.parametrize(
        "lane, call",
        [
            ("query", tool_call("read", {"file_path": "notes.txt"})),
            ("execute", tool_call("bash", {"command": "touch ran"})),
        ],
        ids=["query", "execute"],
    )
    def test_a_waiting_command_is_withdrawn_from_its_lane(self, scripted_provider, agent, tmp_path, lane, call):  # noqa: F811
        (tmp_path / "notes.txt").write_text("notes\n")

        def one_slot(config):
            config.set_query_concurrency(1)
            config.set_execute_concurrency(1)

        session = queued_session(agent, tmp_path, one_slot)
        held = LaneHeld(session, lane)
        scripted_provider.script([call, answer("never asked")])
        name = lane.capitalize()
        send_cancelled(session, lambda: wait_until(lambda: session.queue_stats()["lanes"][name]["pending"] == 1))
        assert session.queue_stats()["lanes"][name]["pending"] == 0
        held.free()
        # The lane runs one command at a time, first come first served: a command
        # submitted now runs only after anything still queued before it.
        assert session.submit(lane, lambda: "after") == "after"
        assert not (tmp_path / "ran").exists()
        assert session.queue_stats()["total_pending"] == 0
