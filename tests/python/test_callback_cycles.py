"""Reference cycles through the callables a session hands to the engine.

A host object that holds its session and whose methods (or closures over it) are
the session's hooks or slash commands makes a cycle: host -> Session -> engine
session -> hook handler / command -> callable -> host. The collector frees such a
cycle, and leaves it alone while the engine can still call into it (the session
bound elsewhere, a run still going)."""

import gc
import os
import time
import weakref

import pytest

from provider_agent import answer, make_agent, tool_call, wait_for_requests
from rir_uruz import FileMemoryStore, FileSessionStore, SessionOptions, SessionQueueConfig, Team, TeamRunner


class Freed:
    """Counts the hosts whose memory was released, through weakref callbacks."""

    def __init__(self):
        self.count = 0
        self._refs = []

    def watch(self, host):
        self._refs.append(weakref.ref(host, self._gone))

    def _gone(self, _ref):
        self.count += 1


class Host:
    """A host object holding its session; what it registers comes from `wire`."""

    def __init__(self, session, wire):
        self.session = session
        self.seen = []
        wire(self)

    def on_event(self, event):
        self.seen.append(event["payload"].get("tool"))
        if event["payload"].get("tool") == "bash":
            return {"action": "block", "reason": "the host runs no shell"}
        return None

    def on_command(self, args, ctx):
        return f"pong {args} from {self.session.session_id}"

    def other_event(self, event):
        return None


def hook_method(host):
    host.session.register_hook("watch", "pre_tool_use", handler=host.on_event)


def command_method(host):
    host.session.register_command("ping", "Answer with pong", host.on_command)


def hook_and_command_methods(host):
    hook_method(host)
    command_method(host)


def hook_closure(host):
    host.session.register_hook("watch", "post_tool_use", handler=lambda event: host.seen.append(event) and None)


def command_closure(host):
    host.session.register_command("who", "The host's session", lambda args, ctx: host.session.session_id)


def hook_replaced_under_its_id(host):
    host.session.register_hook("watch", "pre_tool_use", handler=host.other_event)
    host.session.register_hook("watch", "pre_tool_use", handler=host.on_event)


def command_replacing_a_builtin(host):
    host.session.register_command("help", "The host's help", host.on_command)


def hook_without_handler_keeps_the_handler(host):
    hook_method(host)
    host.session.register_hook("watch", "pre_tool_use", {"tool": "read"})


@pytest.mark.parametrize(
    "wire, hosts",
    [
        (hook_and_command_methods, 500),
        (hook_method, 40),
        (command_method, 40),
        (hook_closure, 40),
        (command_closure, 40),
        (hook_replaced_under_its_id, 40),
        (command_replacing_a_builtin, 40),
        (hook_without_handler_keeps_the_handler, 40),
    ],
)
def test_collector_frees_hosts_whose_callbacks_hold_them(scripted_provider, tmp_path, wire, hosts):
    agent = make_agent(scripted_provider)
    freed = Freed()
    for _ in range(hosts):
        host = Host(agent.session(str(tmp_path)), wire)
        freed.watch(host)
        del host
    gc.collect()
    assert freed.count == hosts


def with_a_lane_queue(tmp_path):
    return {"queue_config": SessionQueueConfig()}


def with_memory_and_a_session_store(tmp_path):
    options = SessionOptions()
    options.memory_store = FileMemoryStore(str(tmp_path / "memory"))
    options.session_store = FileSessionStore(str(tmp_path / "sessions"))
    options.auto_save = True
    return {"options": options}


@pytest.mark.parametrize("parts", [with_a_lane_queue, with_memory_and_a_session_store])
def test_collector_frees_hosts_of_sessions_with_more_parts(scripted_provider, tmp_path, parts):
    """The session the collector lets go of takes its queue, memory and store along."""
    agent = make_agent(scripted_provider)
    freed = Freed()
    hosts = 10
    for _ in range(hosts):
        host = Host(agent.session(str(tmp_path), **parts(tmp_path)), hook_and_command_methods)
        freed.watch(host)
        del host
    gc.collect()
    assert freed.count == hosts


def test_collector_frees_hosts_after_their_callbacks_ran(scripted_provider, tmp_path):
    """A run that fired the hooks and a command that ran leave nothing holding them."""
    agent = make_agent(scripted_provider)
    freed = Freed()
    hosts = 5
    for n in range(hosts):
        host = Host(agent.session(str(tmp_path), permissive=True), hook_and_command_methods)
        scripted_provider.script([tool_call("bash", {"command": "touch ran"}), answer("done")])
        assert host.session.send("run it").text == "done"
        assert host.session.send(f"/ping {n}").text.startswith(f"pong {n} from ")
        assert host.seen == ["bash"]
        freed.watch(host)
        del host
    assert not os.path.exists(tmp_path / "ran")
    gc.collect()
    assert freed.count == hosts


def test_collector_keeps_hosts_of_a_session_bound_to_a_live_team_runner(scripted_provider, tmp_path):
    """The runner holds the engine session: the host's hooks may still be called."""
    agent = make_agent(scripted_provider)
    freed = Freed()
    team = Team("hosts")
    team.add_member("lead", "lead")
    runner = TeamRunner(team)
    host = Host(agent.session(str(tmp_path)), hook_and_command_methods)
    runner.bind_session("lead", host.session)
    freed.watch(host)
    del host
    gc.collect()
    assert freed.count == 0
    del runner
    gc.collect()
    assert freed.count == 1


def test_collector_keeps_the_hooks_of_a_streamed_run_whose_reader_is_gone(scripted_provider, tmp_path):
    """A streamed run goes on after its reader and its host are dropped; a collection
    meanwhile must leave the host's blocking hook working, and free the host once
    the run is over."""
    agent = make_agent(scripted_provider)
    freed = Freed()
    scripted_provider.script([{**tool_call("bash", {"command": "touch ran"}), "delay_ms": 400}, answer("done")])
    host = Host(agent.session(str(tmp_path), permissive=True), hook_method)
    seen = host.seen
    freed.watch(host)
    stream = host.session.stream("run it")
    del stream, host
    wait_for_requests(scripted_provider, 1)
    gc.collect()
    wait_for_requests(scripted_provider, 2)
    assert seen == ["bash"]
    assert not os.path.exists(tmp_path / "ran")
    deadline = time.monotonic() + 30
    while freed.count == 0 and time.monotonic() < deadline:
        gc.collect()
        time.sleep(0.02)
    assert freed.count == 1
