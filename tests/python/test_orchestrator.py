"""The Orchestrator and its sub-agent handles, streams and snapshots, on sub-agents
that run the placeholder run (no Agent): five steps of about 200 ms each."""

import gc
import json
import threading
import time

import pytest

from orchestrator_support import events_until_completed, wait_until
from rir_uruz import (
    AgentSlot,
    Orchestrator,
    SubAgentActivity,
    SubAgentConfig,
    SubAgentEventStream,
    SubAgentHandle,
    SubAgentInfo,
)


def result_of(handle, agent_type="general"):
    return f"Placeholder result for SubAgent {handle.id} ({agent_type})"


# The events of a placeholder run without signals, in order.
PLACEHOLDER_KINDS = (
    ["sub_agent_started", "sub_agent_state_changed"]
    + ["tool_execution_started", "sub_agent_progress"] * 5
    + ["sub_agent_state_changed", "sub_agent_completed"]
)


@pytest.fixture
def orch():
    return Orchestrator.create()


class TestCreation:
    def test_the_class_has_no_constructor(self):
        with pytest.raises(TypeError, match="^No constructor defined for Orchestrator$"):
            Orchestrator()

    @pytest.mark.parametrize(
        "make", [Orchestrator.create, lambda: Orchestrator.create(None), lambda: Orchestrator.create(agent=None)]
    )
    def test_create_without_an_agent_gives_a_placeholder_orchestrator(self, make):
        orch = make()
        assert repr(orch) == "Orchestrator(...)"
        handle = orch.spawn_subagent(SubAgentConfig("general", "p"))
        assert handle.wait() == result_of(handle)

    @pytest.mark.parametrize("arg", ["x", 1, SubAgentConfig("general", "p")])
    def test_create_refuses_anything_but_an_agent(self, arg):
        with pytest.raises(TypeError, match="argument 'agent'"):
            Orchestrator.create(arg)

    def test_create_refuses_surplus_arguments(self):
        with pytest.raises(TypeError):
            Orchestrator.create(None, None)
        with pytest.raises(TypeError):
            Orchestrator.create(agents=None)


class TestFreshOrchestrator:
    def test_queries_give_neutral_answers(self, orch):
        assert orch.active_count() == 0
        assert orch.wait_all() is None
        assert orch.list_subagents() == []
        assert orch.get_all_states() == []
        assert orch.get_active_activities() == []
        assert orch.get_subagent_info("subagent-1") is None
        assert orch.pending_external_tasks_for("subagent-1") == []
        assert orch.complete_external_task("subagent-1", "task-1", True) is False

    @pytest.mark.parametrize("success", [True, False, "numpy"])
    def test_complete_external_task_takes_a_bool_or_a_numpy_bool(self, orch, success):
        if success == "numpy":
            success = pytest.importorskip("numpy").bool_(True)
        assert orch.complete_external_task("subagent-1", "task-1", success, '{"output": "x"}', "no") is False

    @pytest.mark.parametrize(
        "kwargs, message",
        [
            ({"success": 1}, "argument 'success'"),
            ({"success": None}, "argument 'success'"),
            ({"success": True, "result": {"output": "x"}}, "argument 'result'"),
            ({"success": True, "error": 3}, "argument 'error'"),
            ({"success": True, "task_id": None}, "argument 'task_id'"),
            ({"result": None}, "missing 1 required argument: 'success'"),
        ],
    )
    def test_complete_external_task_refuses_wrong_types(self, orch, kwargs, message):
        args = {"subagent_id": "subagent-1", "task_id": "task-1", **kwargs}
        with pytest.raises(TypeError, match=message):
            orch.complete_external_task(**args)

    @pytest.mark.parametrize(
        "method, prefix",
        [("pause_subagent", "Pause"), ("resume_subagent", "Resume"), ("cancel_subagent", "Cancel")],
    )
    def test_control_of_an_unknown_id_names_it(self, orch, method, prefix):
        with pytest.raises(RuntimeError) as caught:
            getattr(orch, method)("x")
        assert str(caught.value) == f"{prefix} failed: SubAgent 'x' not found"
        with pytest.raises(RuntimeError, match="SubAgent 'y' not found"):
            getattr(orch, method)(id="y")


class TestSpawning:
    def test_the_51st_active_sub_agent_is_refused_until_others_end(self, orch):
        handles = [orch.spawn_subagent(SubAgentConfig("general", f"task {i}")) for i in range(50)]
        assert [h.id for h in handles[:2]] == ["subagent-1", "subagent-2"]
        with pytest.raises(RuntimeError) as caught:
            orch.spawn(AgentSlot("general", "one more"))
        assert str(caught.value) == "Spawn failed: Maximum concurrent subagents (50) reached"
        assert orch.active_count() == 50
        orch.wait_all()
        assert orch.active_count() == 0
        # The refused spawn took no id; the ended ones are still listed.
        assert orch.spawn_subagent(SubAgentConfig("general", "later")).id == "subagent-51"
        assert len(orch.list_subagents()) == 51

    def test_a_spawned_config_changed_afterwards_changes_nothing(self, orch):
        config = SubAgentConfig("general", "p", description="first")
        handle = orch.spawn_subagent(config)
        config.agent_type = "changed"
        config.description = "second"
        assert handle.wait() == result_of(handle, "general")
        assert orch.get_subagent_info(handle.id).description == "first"

    def test_a_slot_with_a_role_spawns_as_one_without(self, orch):
        with_role = orch.spawn(AgentSlot("explore", "p", "reviewer", description="d"))
        without = orch.spawn(slot=AgentSlot("explore", "p", description="d"))
        assert with_role.wait() == result_of(with_role, "explore")
        assert without.wait() == result_of(without, "explore")

    @pytest.mark.parametrize(
        "call, message",
        [
            (lambda o: o.spawn_subagent(AgentSlot("general", "p")), "argument 'config'"),
            (lambda o: o.spawn(SubAgentConfig("general", "p")), "argument 'slot'"),
            (lambda o: o.spawn_subagent("general"), "argument 'config'"),
            (lambda o: o.spawn_subagent(), "config"),
            (lambda o: o.get_subagent_info(1), "argument 'id'"),
            (lambda o: o.pause_subagent(None), "argument 'id'"),
            (lambda o: o.active_count(1), None),
            (lambda o: o.pending_external_tasks_for(), "subagent_id"),
        ],
    )
    def test_wrong_arguments_are_type_errors(self, orch, call, message):
        with pytest.raises(TypeError, match=message):
            call(orch)
        assert orch.list_subagents() == []


class TestControl:
    def test_wait_all_ends_while_another_thread_resumes_a_paused_sub_agent(self, orch):
        handle = orch.spawn_subagent(SubAgentConfig("general", "p"))
        orch.pause_subagent(handle.id)
        wait_until(lambda: handle.state() == "Paused")
        waiter = threading.Thread(target=orch.wait_all)
        waiter.start()
        waiter.join(0.5)
        assert waiter.is_alive(), "wait_all returned while a sub-agent was paused"
        orch.resume_subagent(handle.id)
        waiter.join()
        assert handle.wait() == result_of(handle)

    def test_handle_wait_ends_while_another_thread_resumes(self, orch):
        handle = orch.spawn_subagent(SubAgentConfig("general", "p"))
        handle.pause()
        wait_until(lambda: handle.state() == "Paused")
        got = []
        waiter = threading.Thread(target=lambda: got.append(handle.wait()))
        waiter.start()
        waiter.join(0.3)
        assert waiter.is_alive()
        # The handle's other members are not held up by the wait.
        assert handle.state() == "Paused"
        assert repr(handle.events()) == "SubAgentEventStream(...)"
        handle.resume()
        waiter.join()
        assert got == [result_of(handle)]

    def test_a_cancelled_sub_agent(self, orch):
        handle = orch.spawn_subagent(SubAgentConfig("general", "p"))
        orch.cancel_subagent(handle.id)
        with pytest.raises(RuntimeError) as caught:
            handle.wait()
        assert str(caught.value) == "Wait failed: SubAgent was cancelled"
        assert handle.state() == "Cancelled"
        assert orch.get_all_states() == [(handle.id, "Cancelled")]

    def test_an_ended_sub_agent_refuses_signals_and_stays_listed(self, orch):
        handle = orch.spawn_subagent(SubAgentConfig("general", 'say "hi"'))
        output = handle.wait()
        completed = f'Completed {{ success: true, output: "{output}" }}'
        assert handle.state() == completed
        assert orch.get_all_states() == [(handle.id, completed)]
        assert orch.active_count() == 0
        assert [info.id for info in orch.list_subagents()] == [handle.id]
        for call, prefix in [
            (lambda: orch.pause_subagent(handle.id), "Pause"),
            (lambda: orch.resume_subagent(handle.id), "Resume"),
            (lambda: orch.cancel_subagent(handle.id), "Cancel"),
            (handle.pause, "Pause"),
            (handle.resume, "Resume"),
            (handle.cancel, "Cancel"),
        ]:
            with pytest.raises(RuntimeError) as caught:
                call()
            assert str(caught.value) == f"{prefix} failed: Failed to send control signal: channel closed"
        # The handle stays usable.
        assert handle.wait() == output and handle.id == "subagent-1"


class TestEventStreams:
    def test_events_are_sorted_dicts_and_a_late_stream_starts_with_the_buffered_ones(self, orch):
        handle = orch.spawn_subagent(SubAgentConfig("general", "p"))
        handle.wait()
        events = events_until_completed(handle.events())
        assert [e["event_type"] for e in events] == PLACEHOLDER_KINDS
        for event in events:
            assert list(event) == sorted(event)
            assert event["id"] == handle.id
        started, running = events[0], events[1]
        assert started["config"]["prompt"] == "p" and started["agent_type"] == "general"
        assert (running["old_state"], running["new_state"]) == ("Initializing", "Running")
        assert events[-2]["new_state"] == {"Completed": {"output": result_of(handle), "success": True}}
        assert [e["step"] for e in events if e["event_type"] == "sub_agent_progress"] == [1, 2, 3, 4, 5]

    def test_two_streams_each_get_every_event_and_never_another_sub_agents(self, orch):
        handle = orch.spawn_subagent(SubAgentConfig("general", "p"))
        other = orch.spawn_subagent(SubAgentConfig("general", "q"))
        first, second = handle.events(), handle.events()
        got = [None, None]

        def read(i, stream):
            got[i] = events_until_completed(stream)

        readers = [threading.Thread(target=read, args=(i, s)) for i, s in enumerate((first, second))]
        for reader in readers:
            reader.start()
        for reader in readers:
            reader.join()
        assert got[0] == got[1]
        assert [e["event_type"] for e in got[0]] == PLACEHOLDER_KINDS
        assert {e["id"] for e in got[0]} == {handle.id}
        other.wait()

    def test_recv_time_outs(self, orch):
        handle = orch.spawn_subagent(SubAgentConfig("general", "p"))
        handle.wait()
        stream = handle.events()
        # Buffered events come at once, even with no time to wait.
        assert stream.recv(0)["event_type"] == "sub_agent_started"
        assert stream.recv(timeout_ms=0)["event_type"] == "sub_agent_state_changed"
        events_until_completed(stream)
        start = time.monotonic()
        assert stream.recv(0) is None
        assert stream.recv(timeout_ms=None) is None
        # While a handle is held the channel stays open: the wait runs its course.
        assert time.monotonic() - start >= 0.9

    def test_recv_ends_at_once_when_every_holder_is_gone(self):
        orch = Orchestrator.create()
        handle = orch.spawn_subagent(SubAgentConfig("general", "p"))
        stream = handle.events()
        handle.wait()
        del handle, orch
        gc.collect()
        events_until_completed(stream)
        start = time.monotonic()
        for _ in range(3):
            assert stream.recv(10_000) is None
        assert time.monotonic() - start < 5

    @pytest.mark.parametrize(
        "arg, error, message",
        [
            (-1, OverflowError, None),
            ("1", TypeError, "argument 'timeout_ms'"),
            (1.5, TypeError, "argument 'timeout_ms'"),
        ],
    )
    def test_recv_refuses_bad_time_outs(self, orch, arg, error, message):
        stream = orch.spawn_subagent(SubAgentConfig("general", "p")).events()
        with pytest.raises(error, match=message):
            stream.recv(arg)
        # Nothing was consumed.
        assert stream.recv(0)["event_type"] == "sub_agent_started"


class TestSnapshots:
    def test_info_and_activity_of_a_paused_sub_agent(self, orch):
        handle = orch.spawn_subagent(SubAgentConfig("general", "p", description="d", parent_id="boss"))
        handle.pause()
        activity = wait_until(
            lambda: next((a for i, a in orch.get_active_activities() if a.activity_type == "waiting_for_control"), None)
        )
        assert repr(activity) == "SubAgentActivity(type=waiting_for_control)"
        assert activity.data == '{"reason":"Paused by orchestrator"}'
        [info] = orch.list_subagents()
        assert repr(info) == f"SubAgentInfo(id={handle.id}, type=general, state=Paused)"
        got = (info.id, info.agent_type, info.description, info.state, info.parent_id)
        assert got == (handle.id, "general", "d", "Paused", "boss")
        assert 0 < info.created_at <= info.updated_at <= time.time() * 1000 + 1
        assert info.current_activity is not info.current_activity
        assert info.current_activity.activity_type == "waiting_for_control"
        handle.cancel()
        orch.wait_all()
        assert orch.get_active_activities() == []
        ended = orch.get_subagent_info(handle.id)
        assert ended.state == "Cancelled" and info.state == "Paused"

    def test_a_tool_activity_lists_args_before_tool_name(self, orch):
        handles = [orch.spawn_subagent(SubAgentConfig("general", "p")) for _ in range(5)]

        def calling_tool():
            for sub_agent_id, activity in orch.get_active_activities():
                assert isinstance(sub_agent_id, str) and isinstance(activity, SubAgentActivity)
                if activity.activity_type == "calling_tool":
                    return activity
            assert orch.active_count() > 0, "no tool activity was seen"

        activity = wait_until(calling_tool, pause=0.005)
        assert activity.data == '{"args":{"path":"/tmp/file.txt"},"tool_name":"read"}'
        assert json.loads(activity.data)["tool_name"] == "read"
        orch.wait_all()
        idle = orch.get_subagent_info(handles[0].id).current_activity
        assert (idle.activity_type, idle.data) == ("idle", None)


class TestClassSurface:
    @pytest.mark.parametrize("cls", [SubAgentHandle, SubAgentEventStream, SubAgentInfo, SubAgentActivity])
    def test_the_watching_classes_have_no_constructor(self, cls):
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()

    def test_text_forms_do_not_depend_on_the_state(self, orch):
        handle = orch.spawn_subagent(SubAgentConfig("general", "p"))
        stream = handle.events()
        assert (repr(handle), repr(stream)) == ("SubAgentHandle(...)", "SubAgentEventStream(...)")
        handle.cancel()
        orch.wait_all()
        assert (repr(handle), repr(stream)) == ("SubAgentHandle(...)", "SubAgentEventStream(...)")

    @pytest.mark.parametrize(
        "method, signature, doc",
        [
            ("create", "(agent=None)", "Create a new orchestrator.\n\nArgs:\n    agent: Optional `Agent` instance."),
            ("spawn_subagent", "($self, config)", "Spawn a new SubAgent."),
            ("spawn", "($self, slot)", "Spawn a subagent from a unified `AgentSlot` declaration.\n\n"),
            ("active_count", "($self)", "Get active SubAgent count."),
            ("list_subagents", "($self)", "Get all SubAgent information list."),
            ("get_subagent_info", "($self, id)", "Get specific SubAgent information."),
            ("get_active_activities", "($self)", "Get all active SubAgent activities."),
            ("get_all_states", "($self)", "Get all SubAgent states."),
            ("pause_subagent", "($self, id)", "Pause a SubAgent."),
            ("resume_subagent", "($self, id)", "Resume a SubAgent."),
            ("cancel_subagent", "($self, id)", "Cancel a SubAgent."),
            ("wait_all", "($self)", "Wait for all SubAgents to complete."),
            ("pending_external_tasks_for", "($self, subagent_id)", "Return any external tasks currently waiting"),
            (
                "complete_external_task",
                "($self, subagent_id, task_id, success, result=None, error=None)",
                "Complete an external task dispatched to a remote worker.\n\nReturns `True` if the task",
            ),
        ],
    )
    def test_orchestrator_methods_carry_their_signatures_and_docs(self, method, signature, doc):
        function = getattr(Orchestrator, method)
        assert function.__text_signature__ == signature
        assert function.__doc__.startswith(doc)

    def test_class_docs_and_member_signatures(self):
        assert Orchestrator.__doc__ == "Agent Orchestrator for main-sub agent coordination."
        assert SubAgentHandle.__doc__ == "SubAgent handle for control and monitoring."
        assert SubAgentEventStream.__doc__ == "SubAgent event stream for monitoring sub-agent events."
        assert SubAgentInfo.__doc__ == "SubAgent information with metadata and current activity."
        assert SubAgentActivity.__doc__ == "SubAgent activity type."
        for name, doc in [
            ("state", "Get current state (non-blocking)."),
            ("pause", "Pause execution."),
            ("resume", "Resume execution."),
            ("cancel", "Cancel execution."),
            ("wait", "Wait for completion and get result."),
            ("events", "Subscribe to sub-agent events."),
        ]:
            member = getattr(SubAgentHandle, name)
            assert (member.__text_signature__, member.__doc__) == ("($self)", doc)
        assert SubAgentEventStream.recv.__text_signature__ == "($self, timeout_ms=None)"
        assert SubAgentEventStream.recv.__doc__ == "Receive next event (blocking with timeout)."
        assert SubAgentActivity.activity_type.__doc__ == (
            "Get activity type (idle, calling_tool, requesting_llm, waiting_for_control)."
        )
        assert SubAgentActivity.data.__doc__ == "Get activity data (JSON string for tool args, etc.)."
