"""MCP servers over stdio from Python: servers named in the agent's configuration,
their tools in a session's runs, and the Session methods that add, remove and report
servers, against the reference servers and the stdlib fixture server."""

import json
import os
import subprocess
import sys
import sysconfig
import threading
import time

import pytest

from process_support import start_mcp_http_server
from provider_agent import answer, provider_hcl, request_bodies, tool_call
from rir_uruz import Agent, FileSessionStore, SessionOptions

SUPPORT = os.path.join(os.path.dirname(__file__), "..", "support")
FIXTURE = os.path.abspath(os.path.join(SUPPORT, "mcp_fixture.py"))
SCRIPTS = sysconfig.get_path("scripts")
TIME_SERVER = os.path.join(SCRIPTS, "mcp-server-time")
GIT_SERVER = os.path.join(SCRIPTS, "mcp-server-git")
FIXTURE_TOOLS = ["echo", "fail_rpc", "fail_flag", "empty", "slow"]


def server_block(name, command, args=()):
    quoted = ", ".join(json.dumps(a) for a in args)
    return f'\nmcp_servers {{\n  name = "{name}"\n  transport = "stdio"\n  command = {json.dumps(command)}\n  args = [{quoted}]\n}}\n'


def git_repo(path):
    path.mkdir()
    subprocess.run(["git", "init", "-q", str(path)], check=True)
    return path


def tool_results(history):
    return [item for message in history for item in message["content"] if item.get("type") == "tool_result"]


def add_fixture(session, name="fx", **kwargs):
    return session.add_mcp_server(name, command=sys.executable, args=[FIXTURE, "outcomes"], **kwargs)


@pytest.fixture
def session(scripted_provider, tmp_path):
    agent = Agent.create(provider_hcl(scripted_provider.base_url))
    workspace = tmp_path / "ws"
    workspace.mkdir()
    return agent.session(str(workspace), permissive=True)


class TestServersOfTheConfiguration:
    def test_connected_tools_reach_sessions_prompts_and_commands(self, scripted_provider, tmp_path, capfd):
        hcl = provider_hcl(scripted_provider.base_url)
        hcl += server_block("time", TIME_SERVER) + server_block("broken", "/nonexistent/mcp-server")
        agent = Agent.create(hcl)
        assert "Failed to connect to MCP server — skipping server=broken" in capfd.readouterr().err
        session = agent.session(str(tmp_path), permissive=True)
        names = session.tool_names()
        assert "mcp__time__get_current_time" in names
        assert not any(n.startswith("mcp__broken__") for n in names)
        status = session.mcp_status()
        assert status["time"]["connected"] and status["time"]["error"] is None
        assert status["broken"] == {
            "connected": False,
            "tool_count": 0,
            "error": "Failed to spawn MCP server: /nonexistent/mcp-server []",
        }

        listing = session.send("/mcp").text
        assert listing.startswith(f"MCP: 1 server(s), {status['time']['tool_count']} tool(s)")
        assert "time (2 tools)\n    • get_current_time\n    • convert_time" in listing

        scripted_provider.script([answer("fine")])
        session.send("hello")
        offered = [t["function"]["name"] for t in request_bodies(scripted_provider)[0]["tools"]]
        assert "mcp__time__get_current_time" in offered

    def test_a_run_calls_the_servers_and_keeps_their_answers_in_the_history(self, scripted_provider, tmp_path):
        repo = git_repo(tmp_path / "repo")
        other = git_repo(tmp_path / "other")
        hcl = provider_hcl(scripted_provider.base_url)
        hcl += server_block("time", TIME_SERVER) + server_block("git", GIT_SERVER, ["--repository", str(repo)])
        session = Agent.create(hcl).session(str(tmp_path), permissive=True)
        scripted_provider.script(
            [
                tool_call("mcp__time__get_current_time", {"timezone": "UTC"}),
                tool_call("mcp__git__git_status", {"repo_path": str(other)}, "call-2"),
                answer("done"),
            ]
        )
        result = session.send("What time is it, and how is the other repository?")
        assert (result.text, result.tool_calls_count) == ("done", 2)
        now, outside = tool_results(session.history())
        assert json.loads(now["content"])["timezone"] == "UTC"
        assert not now.get("is_error")
        # The server's refusal is a failed result carrying its own text, no prefix.
        assert outside["is_error"] is True
        assert "outside the allowed repository" in outside["content"]
        assert not outside["content"].startswith("MCP tool error")


class TestLiveServers:
    def test_add_registers_the_tools_and_remove_takes_them_away(self, session):
        before = session.tool_names()
        assert add_fixture(session) == 5
        added = [n for n in session.tool_names() if n not in before]
        assert added == [f"mcp__fx__{t}" for t in FIXTURE_TOOLS]
        status = session.mcp_status()
        assert status == {"fx": {"connected": True, "tool_count": 5, "error": None}}
        assert list(status["fx"]) == ["connected", "tool_count", "error"]
        echoed = session.tool("mcp__fx__echo", {"x": [1, 2]})
        assert (echoed.output, echoed.exit_code) == ('{"x":[1,2]}', 0)

        assert session.remove_mcp_server("fx") is None
        assert session.tool_names() == before
        assert session.mcp_status() == {"fx": {"connected": False, "tool_count": 0, "error": None}}
        assert session.remove_mcp_server("never-added") is None
        # Added again under the same name, the server is connected anew.
        assert add_fixture(session) == 5
        assert session.mcp_status()["fx"]["connected"] is True

    def test_commands_list_the_tools_the_session_was_made_with_while_runs_and_saves_follow_the_live_servers(
        self, scripted_provider, tmp_path
    ):
        agent = Agent.create(provider_hcl(scripted_provider.base_url))
        workspace = tmp_path / "ws"
        workspace.mkdir()
        options = SessionOptions()
        options.session_store = FileSessionStore(str(tmp_path / "sessions"))
        options.session_id = "live"
        session = agent.session(str(workspace), options, permissive=True)
        builtin = len(session.tool_names())
        saved = tmp_path / "sessions" / "live.json"
        made_with = session.send("/tools").text
        assert made_with.startswith("Tools: ") and "mcp__" not in made_with

        add_fixture(session)
        # /tools and /mcp read the definitions the session was made with.
        assert session.send("/tools").text == made_with
        assert session.send("/mcp").text == "No MCP servers connected."
        # The next run offers the server's tools, and the saved file names them.
        scripted_provider.script([answer("fine")])
        session.send("hello")
        offered = [t["function"]["name"] for t in request_bodies(scripted_provider)[0]["tools"]]
        assert [n for n in offered if n.startswith("mcp__")] == [f"mcp__fx__{t}" for t in FIXTURE_TOOLS]
        assert len(session.tool_names()) == builtin + 5
        session.save()
        assert [n for n in json.loads(saved.read_text())["tool_names"] if n.startswith("mcp__")] == [
            f"mcp__fx__{t}" for t in FIXTURE_TOOLS
        ]

        session.remove_mcp_server("fx")
        assert session.send("/tools").text == made_with
        session.save()
        assert not [n for n in json.loads(saved.read_text())["tool_names"] if n.startswith("mcp__")]

    @pytest.mark.parametrize(
        "kwargs, text",
        [
            (
                {"transport": "HTTP", "url": "http://127.0.0.1:1"},
                "Unknown transport 'HTTP'. Use 'stdio', 'http', or 'streamable-http'",
            ),
            ({"transport": "stdio", "url": "http://127.0.0.1:1"}, "'command' is required for stdio transport"),
            ({"transport": "http", "command": "x"}, "'url' is required for http transport"),
            ({"transport": "streamable-http"}, "'url' is required for streamable-http transport"),
            ({"transport": "streamable_http"}, "'url' is required for streamable-http transport"),
        ],
    )
    def test_refused_arguments_leave_no_trace(self, session, kwargs, text):
        with pytest.raises(RuntimeError) as raised:
            session.add_mcp_server("srv", **kwargs)
        assert str(raised.value) == text
        assert session.mcp_status() == {}

    @pytest.mark.parametrize(
        "kwargs, cause",
        [
            ({"command": "/nonexistent/mcp-server"}, "Failed to spawn MCP server: /nonexistent/mcp-server []"),
            (
                {"transport": "streamable_http", "url": "http://user:pw@127.0.0.1:1/mcp?key=k"},
                "Streamable HTTP POST to http://***@127.0.0.1:1/mcp?*** failed",
            ),
            (
                {"transport": "http", "url": "http://127.0.0.1:1"},
                "HTTP request to http://127.0.0.1:1/message failed",
            ),
        ],
    )
    def test_a_failed_connection_raises_and_stays_recorded(self, session, kwargs, cause):
        with pytest.raises(RuntimeError) as raised:
            session.add_mcp_server("srv", **kwargs)
        assert str(raised.value) == f"add_mcp_server failed: Tool error: srv: Failed to connect MCP server: {cause}"
        assert session.mcp_status() == {"srv": {"connected": False, "tool_count": 0, "error": cause}}
        assert not any(n.startswith("mcp__srv__") for n in session.tool_names())

    def test_names_its_tools_could_not_be_called_under_are_refused(self, session):
        with pytest.raises(RuntimeError) as raised:
            add_fixture(session, "my__srv")
        assert str(raised.value) == (
            "add_mcp_server failed: Tool error: my__srv: Failed to connect MCP server: "
            "Invalid MCP server name 'my__srv': it must not be empty, contain '__' or end in '_'"
        )
        assert not any(n.startswith("mcp__my__") for n in session.tool_names())

    @pytest.mark.parametrize(
        "kwargs, error, text",
        [
            ({"transport": None, "command": "x"}, TypeError, "transport"),
            ({"command": "x", "args": "--flag"}, TypeError, "Can't extract `str` to `Vec`"),
            ({"command": "x", "headers": ["a"]}, TypeError, "headers"),
            ({"command": "x", "env": {"A": 1}}, TypeError, "env"),
            ({"command": "x", "timeout_ms": -1}, OverflowError, ""),
            ({"command": 7}, TypeError, "command"),
        ],
    )
    def test_argument_types_are_checked(self, session, kwargs, error, text):
        with pytest.raises(error) as raised:
            session.add_mcp_server("srv", **kwargs)
        assert text in str(raised.value)
        assert session.mcp_status() == {}

    def test_a_time_out_under_two_seconds_is_one_second(self, session):
        assert add_fixture(session, timeout_ms=1999) == 5
        started = time.monotonic()
        slow = session.tool("mcp__fx__slow", {"seconds": 5})
        elapsed = time.monotonic() - started
        assert (slow.output, slow.exit_code) == ("MCP tool error: MCP request timed out after 1s", 1)
        assert elapsed >= 0.9

    def test_sessions_of_one_agent_share_the_servers_but_not_the_tools(self, scripted_provider, tmp_path):
        hcl = provider_hcl(scripted_provider.base_url) + server_block("time", TIME_SERVER)
        agent = Agent.create(hcl)
        first = agent.session(str(tmp_path), permissive=True)
        second = agent.session(str(tmp_path), permissive=True)
        assert add_fixture(first) == 5
        assert second.mcp_status()["fx"]["connected"] is True
        assert "mcp__fx__echo" in first.tool_names()
        assert "mcp__fx__echo" not in second.tool_names()
        first.remove_mcp_server("time")
        # The shared client is gone: the other session's tool of that server fails.
        assert second.mcp_status()["time"]["connected"] is False
        gone = second.tool("mcp__time__get_current_time", {"timezone": "UTC"})
        assert (gone.output, gone.exit_code) == ("MCP tool error: MCP server not connected: time", 1)

    def test_status_answers_while_an_add_waits_for_its_server(self, session, tmp_path):
        go = tmp_path / "go"
        wait_then_serve = f"while [ ! -e '{go}' ]; do sleep 0.05; done; exec '{sys.executable}' '{FIXTURE}' outcomes"
        outcome = {}
        adding = threading.Thread(
            target=lambda: outcome.setdefault(
                "count", session.add_mcp_server("late", command="sh", args=["-c", wait_then_serve])
            ),
            daemon=True,
        )
        adding.start()
        deadline = time.monotonic() + 30
        while "late" not in session.mcp_status():
            assert time.monotonic() < deadline
            time.sleep(0.02)
        # Registered, still connecting: the add cannot have ended before `go` exists.
        assert session.mcp_status()["late"] == {"connected": False, "tool_count": 0, "error": None}
        assert adding.is_alive()
        go.touch()
        adding.join(30)
        assert not adding.is_alive()
        assert outcome["count"] == 5
        assert session.mcp_status()["late"]["connected"] is True


@pytest.fixture
def http_server(tmp_path):
    """Starts the server of a kind (an SDK server behind a bearer check, or the token
    endpoint); gives its base URL."""
    started = []

    def start(kind, bearer="tok"):
        proc, url = start_mcp_http_server(tmp_path, kind, "--bearer", bearer)
        started.append(proc)
        return url

    yield start
    for proc in started:
        proc.kill()
        proc.wait()


class TestServersOverHttp:
    @pytest.mark.parametrize("transport, path", [("streamable-http", "/mcp"), ("http", "/sse")])
    def test_added_with_headers_then_removed(self, session, http_server, transport, path):
        url = http_server("streamable-http" if transport == "streamable-http" else "sse") + path
        count = session.add_mcp_server("web", transport=transport, url=url, headers={"Authorization": "Bearer tok"})
        assert count == 3
        assert {"mcp__web__echo", "mcp__web__chatty", "mcp__web__slow"} <= set(session.tool_names())
        assert session.mcp_status()["web"]["connected"] is True
        session.remove_mcp_server("web")
        assert not any(n.startswith("mcp__web__") for n in session.tool_names())

    def test_a_server_refusing_the_headers_is_recorded(self, session, http_server):
        url = http_server("streamable-http") + "/mcp"
        with pytest.raises(RuntimeError) as raised:
            session.add_mcp_server("web", transport="streamable-http", url=url)
        assert str(raised.value).endswith("MCP server returned HTTP 401 Unauthorized: unauthorized")

    def test_a_configured_oauth_block_gets_the_token_the_server_wants(self, scripted_provider, http_server, tmp_path):
        token_url = http_server("token") + "/token"
        url = http_server("streamable-http", bearer="tok-123") + "/mcp"
        hcl = (
            provider_hcl(scripted_provider.base_url)
            + f"""
mcp_servers {{
  name      = "guarded"
  transport = "streamable-http"
  url       = "{url}"
  oauth {{
    auth_url      = "http://127.0.0.1:9/authorize"
    token_url     = "{token_url}"
    client_id     = "agent"
    client_secret = "sk-very-secret"
    scopes        = ["a", "b"]
    redirect_uri  = "http://127.0.0.1:9/back"
  }}
}}
"""
        )
        session = Agent.create(hcl).session(str(tmp_path), permissive=True)
        assert session.mcp_status()["guarded"] == {"connected": True, "tool_count": 3, "error": None}
        echoed = session.tool("mcp__guarded__echo", {"text": "in"})
        assert (echoed.output, echoed.exit_code) == ("in", 0)
