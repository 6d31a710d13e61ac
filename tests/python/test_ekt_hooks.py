"""Sessions whose hook points go to the scripted EKT hook server over each
transport class, their model the scripted provider, everything on 127.0.0.1."""

import json
import socket
import threading
import time

import pytest

from provider_agent import agent, answer, request_bodies, tool_call  # noqa: F401 (fixture)
from rir_uruz import HttpTransport, SessionOptions, StdioTransport, UnixSocketTransport, WebSocketTransport

TOKEN = "tok-3f9a-s3cret"


def stdio(server, _token):
    program, *args = server.stdio_command()
    return StdioTransport(program, args)


TRANSPORTS = {
    "stdio": stdio,
    "http": lambda server, token: HttpTransport(server.url, auth_token=token),
    "websocket": lambda server, token: WebSocketTransport(server.ws_url, auth_token=token),
}


def rir_lines(capfd):
    return [line for line in capfd.readouterr().err.splitlines() if line.startswith("rir-uruz: ")]


def methods(server):
    return [m["message"]["method"] for m in server.messages() if isinstance(m.get("message"), dict)]


def tool_answer(body, call_id):
    return next(m["content"] for m in body["messages"] if m.get("tool_call_id") == call_id)


@pytest.mark.parametrize("kind", TRANSPORTS)
def test_the_server_sees_the_hook_points_and_its_block_stops_the_tool(
    kind, ekt_server, scripted_provider, agent, tmp_path, capfd
):
    token = None if kind == "stdio" else TOKEN
    transport = TRANSPORTS[kind](ekt_server, token)
    options = SessionOptions()
    options.ekt_transport = transport
    session = agent.session(str(tmp_path), options, permissive=True)
    assert methods(ekt_server) == ["ekt/handshake"]

    ekt_server.script(
        "pre_action", [{"match": {"tool": "bash"}, "decision": {"decision": "block", "reason": "no shell here"}}]
    )
    scripted_provider.script([tool_call("bash", {"command": "echo ran > ran.txt"}), answer("done")])
    assert session.send("run it").text == "done"

    assert not (tmp_path / "ran.txt").exists()
    told = tool_answer(request_bodies(scripted_provider)[1], "call-1")
    assert told.startswith("Tool 'bash' blocked by hook: no shell here")
    events = ekt_server.events()
    blocking = [e for e in events if e["event_type"] in ("pre_action", "pre_prompt")]
    assert [e["payload"].get("tool") for e in blocking if e["event_type"] == "pre_action"] == ["bash"]
    assert "pre_prompt" in [e["event_type"] for e in blocking]
    handshake = ekt_server.messages()[0]["message"]["params"]
    assert {e["session_id"] for e in events} == {handshake["session_id"]}

    # The credential reached the server, and nothing the host shows or logs holds it.
    if kind == "http":
        assert ("Authorization", f"Bearer {TOKEN}") in [tuple(h) for h in ekt_server.messages()[0]["headers"]]
    if kind == "websocket":
        assert ekt_server.messages()[0]["path"] == f"/ws?token={TOKEN}"
    err = capfd.readouterr().err
    assert rir_lines_of(err) == []
    for shown in (err, repr(transport), str(transport), repr(options), repr(session)):
        assert TOKEN not in shown


def rir_lines_of(err):
    return [line for line in err.splitlines() if line.startswith("rir-uruz: ")]


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def quiet_port():
    """The port of a listener on 127.0.0.1 that takes connections (the kernel
    completes them) and never says a word."""
    with socket.socket() as quiet:
        quiet.bind(("127.0.0.1", 0))
        quiet.listen(8)
        yield quiet.getsockname()[1]


@pytest.mark.parametrize(
    "make, text",
    [
        (
            lambda _: HttpTransport(f"http://127.0.0.1:{closed_port()}/ekt", auth_token=TOKEN),
            "Transport error: HTTP request failed: ",
        ),
        (
            lambda _: WebSocketTransport(f"ws://127.0.0.1:{closed_port()}/ws", auth_token=TOKEN),
            "Transport error: WebSocket connection failed: ",
        ),
        # The WebSocket handshake goes unanswered: the opening gives up after 30 s.
        (
            lambda quiet: WebSocketTransport(f"ws://127.0.0.1:{quiet}/ws", auth_token=TOKEN),
            "Transport error: WebSocket connection failed: The socket was closed due to a timeout",
        ),
        (
            lambda _: StdioTransport("/no/such/ekt-server", []),
            "Transport error: Failed to spawn process: No such file or directory",
        ),
    ],
    ids=["http", "websocket", "websocket-silent", "stdio"],
)
def test_an_unreachable_server_leaves_one_line_and_a_working_session(
    make, text, quiet_port, scripted_provider, agent, tmp_path, capfd
):
    options = SessionOptions()
    options.ekt_transport = make(quiet_port)
    session = agent.session(str(tmp_path), options)
    err = capfd.readouterr().err
    lines = rir_lines_of(err)
    assert len(lines) == 1
    assert lines[0].startswith(f"rir-uruz: failed to create EKT executor: {text}")
    assert lines[0].endswith(" \u2014 continuing without EKT")
    assert TOKEN not in err
    scripted_provider.script([answer("still fine")])
    assert session.send("q").text == "still fine"


def test_a_unix_socket_transport_keeps_its_line(agent, tmp_path, capfd):
    options = SessionOptions()
    options.ekt_transport = UnixSocketTransport(str(tmp_path / "hooks.sock"))
    agent.session(str(tmp_path), options)
    assert rir_lines(capfd) == [
        "rir-uruz: failed to create EKT executor: Capability not supported: "
        "Unix socket transport not yet implemented \u2014 continuing without EKT"
    ]


def test_a_refused_handshake_is_reported(ekt_server, agent, tmp_path, capfd):
    ekt_server.script("handshake", [{"error": {"code": -1, "message": "go away"}}])
    options = SessionOptions()
    options.ekt_transport = HttpTransport(ekt_server.url)
    agent.session(str(tmp_path), options)
    assert rir_lines(capfd) == [
        "rir-uruz: failed to create EKT executor: Protocol error: Handshake failed: go away \u2014 continuing without EKT"
    ]
    assert json.loads(ekt_server.messages()[0]["body"])["method"] == "ekt/handshake"


# A stdio hook server that exits during the handshake: its last line counts when it
# is a whole message, line feed or not; without one the handshake fails at once.
EXITS = {
    "its refusal without a line feed": (
        {"error": {"code": -1, "message": "NOPE"}, "cut": 0},
        "Protocol error: Handshake failed: NOPE",
    ),
    "the start of an answer": ({"error": {"code": -1, "message": "NOPE"}, "cut": 5}, "Connection closed"),
    "no answer": ({"silent": True}, "Connection closed"),
}


@pytest.mark.parametrize("answer_, text", EXITS.values(), ids=EXITS.keys())
def test_a_stdio_server_that_exits_during_the_handshake_fails_it_at_once(
    ekt_server, agent, tmp_path, capfd, answer_, text
):
    ekt_server.script("handshake", [{**answer_, "exit": True}])
    options = SessionOptions()
    options.ekt_transport = stdio(ekt_server, None)
    agent.session(str(tmp_path), options)
    # Not "Timeout after 10000ms": the handshake ended with the server's output.
    assert rir_lines(capfd) == [f"rir-uruz: failed to create EKT executor: {text} \u2014 continuing without EKT"]


# A hook server that takes a blocking event and never answers it.
NEVER = {"delay_ms": 600_000, "silent": True}

# Where a prompt waits on the server: the answers scripted for it, the model's
# answers (the last one is for the prompt after the cancel), how many of the
# server's events of the held type show the run is waiting there, and how many
# model requests went out by then.
AFTER = answer("after the cancel")
WAITS = {
    "pre_prompt": ({"pre_prompt": [NEVER]}, [AFTER], ("pre_prompt", 1), 0),
    "generate_start": ({"pre_prompt": [{}, NEVER]}, [AFTER], ("pre_prompt", 2), 0),
    "pre_tool_use": (
        {"pre_action": [NEVER]},
        [tool_call("bash", {"command": "echo ran > ran.txt"}), AFTER],
        ("pre_action", 1),
        1,
    ),
}


@pytest.mark.parametrize("point", WAITS)
@pytest.mark.parametrize("kind", TRANSPORTS)
def test_cancel_ends_a_send_that_waits_on_a_silent_hook_server(
    kind, point, ekt_server, scripted_provider, agent, tmp_path, capfd
):
    options = SessionOptions()
    options.ekt_transport = TRANSPORTS[kind](ekt_server, None)
    session = agent.session(str(tmp_path), options, permissive=True)
    scripts, replies, (held, count), model_requests = WAITS[point]
    for event_type, answers in scripts.items():
        ekt_server.script(event_type, answers)
    scripted_provider.script(replies)
    cancelled = {}

    def cancel_once_waiting():
        while sum(e["event_type"] == held for e in ekt_server.events()) < count:
            time.sleep(0.01)
        cancelled["at"] = time.monotonic()
        cancelled["found"] = session.cancel()

    canceller = threading.Thread(target=cancel_once_waiting)
    canceller.start()
    with pytest.raises(RuntimeError, match="Operation cancelled by user"):
        session.send("go")
    ended = time.monotonic()
    canceller.join(30)
    assert cancelled["found"] is True
    # The wait ended by the cancellation, not by the transport giving up and the
    # hook allowing by default.
    err = capfd.readouterr().err
    assert "allowing by default" not in err, f"ended {ended - cancelled['at']:.2f} s after the cancel:\n{err}"
    assert len(scripted_provider.requests()) == model_requests
    assert not (tmp_path / "ran.txt").exists()

    # The connection still serves the session: the next prompt's hook points are answered.
    held_before = len(ekt_server.events())
    assert session.send("again").text == "after the cancel"
    assert "allowing by default" not in capfd.readouterr().err
    assert "pre_prompt" in [e["event_type"] for e in ekt_server.events()[held_before:]]
