"""Sessions whose hook points go to the scripted EKT hook server over each
transport class, their model the scripted provider, everything on 127.0.0.1."""

import json
import socket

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


@pytest.mark.parametrize(
    "make, text",
    [
        (
            lambda: HttpTransport(f"http://127.0.0.1:{closed_port()}/ekt", auth_token=TOKEN),
            "Transport error: HTTP request failed: ",
        ),
        (
            lambda: WebSocketTransport(f"ws://127.0.0.1:{closed_port()}/ws", auth_token=TOKEN),
            "Transport error: WebSocket connection failed: ",
        ),
        (
            lambda: StdioTransport("/no/such/ekt-server", []),
            "Transport error: Failed to spawn process: No such file or directory",
        ),
    ],
    ids=["http", "websocket", "stdio"],
)
def test_an_unreachable_server_leaves_one_line_and_a_working_session(
    make, text, scripted_provider, agent, tmp_path, capfd
):
    options = SessionOptions()
    options.ekt_transport = make()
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
