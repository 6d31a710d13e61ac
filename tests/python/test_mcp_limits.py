"""MCP and EKT transports against peers that misbehave on the wire: messages past
the bound, lines that are no messages, floods of the server's own requests, answers
nested too deep or without a result. Each case runs in a child interpreter
(tests/support/limits_probe.py) against a raw peer on 127.0.0.1 or over a pipe
(tests/support/misbehaving_peer.py), which reports the peak memory the case took."""

import json
import os
import subprocess
import sys

import pytest

from rir_uruz import Agent
from sanitizer_support import assert_memory_below

SUPPORT = os.path.join(os.path.dirname(__file__), "..", "support")
PROBE = os.path.abspath(os.path.join(SUPPORT, "limits_probe.py"))
SDK_SERVER = os.path.abspath(os.path.join(SUPPORT, "mcp_stdio_server.py"))
MIB = 1 << 20
BIG = 64 * MIB  # four times the bound
TOO_LARGE = "MCP tool error: MCP message from 'p' exceeds 16777216 bytes"


def probe(case, n=0, timeout=20, **extra_env):
    import rir_uruz

    env = dict(
        os.environ,
        **extra_env,
        PYTHONPATH=os.path.dirname(rir_uruz.__file__),
        # Freed large blocks go back at once, so "held" is what is still referenced.
        MALLOC_MMAP_THRESHOLD_="131072",
    )
    done = subprocess.run(
        [sys.executable, PROBE, case, str(n), str(timeout)], env=env, capture_output=True, timeout=110
    )
    assert done.returncode == 0, done.stderr.decode()[-2000:]
    result = json.loads(done.stdout.decode().splitlines()[-1])
    result["stderr"] = done.stderr.decode("utf-8", "replace")
    return result


@pytest.mark.parametrize(
    "case",
    ["stdio_big_result", "stdio_endless", "http_json_body", "http_endless_event"],
)
def test_an_answer_past_the_bound_fails_its_call_at_once_and_leaves_nothing_held(case):
    result = probe(case, BIG)
    outcome = result["outcome"]
    assert outcome["big"]["start"] == TOO_LARGE
    assert outcome["after"] == "after"  # the session goes on
    # Held whole, the answer alone is 64 MiB; the bound is 16 MiB.
    assert_memory_below(result["peak_mb"], 48, result)
    assert_memory_below(result["held_mb"], 8, result)


def test_the_server_block_sets_the_bound():
    result = probe("stdio_big_result", 4 * MIB, PROBE_MAX_MESSAGE_BYTES="1048576")
    assert result["outcome"]["big"]["start"] == "MCP tool error: MCP message from 'p' exceeds 1048576 bytes"
    assert result["outcome"]["after"] == "after"


def test_an_endless_event_on_the_listeners_stream_is_not_kept():
    result = probe("sse_endless", BIG)
    assert result["outcome"]["after"] == "after"
    assert "MCP message from 'p' exceeds 16777216 bytes" in result["stderr"]
    assert_memory_below(result["peak_mb"], 48, result)
    assert_memory_below(result["held_mb"], 8, result)


def test_the_event_stream_transport_asks_for_the_health_path_first():
    result = probe("sse_endless", MIB)
    assert result["outcome"]["requests"][:2] == ["GET /health", "GET /sse"]


def test_a_token_answer_past_the_bound_fails_the_connection():
    result = probe("oauth_token", BIG)
    status = result["outcome"]["status"]
    assert status["connected"] is False
    assert status["error"] == "Failed to parse OAuth token response"
    assert "OAuth token response from 'http://127.0.0.1:" in result["stderr"]
    assert_memory_below(result["peak_mb"], 48, result)


@pytest.mark.parametrize(
    "case, where, n",
    [("ekt_stdio", "misbehaving_peer.py", BIG), ("ekt_http", "/ekt", BIG), ("ekt_websocket", "/ekt-ws", 20 * MIB)],
)
def test_an_ekt_answer_past_the_bound_fails_the_handshake_at_once(case, where, n):
    result = probe(case, n)
    assert result["outcome"]["session"] is True
    lines = [line for line in result["stderr"].splitlines() if line.startswith("rir-uruz: ")]
    assert len(lines) == 1, result["stderr"][-2000:]
    assert "Protocol error: EKT message from '" in lines[0]
    assert "exceeds 16777216 bytes" in lines[0]
    assert_memory_below(result["peak_mb"], 48, result)


def test_stdout_that_is_no_message_is_logged_cut():
    result = probe("stdio_noise", 20_000_000)
    assert result["outcome"]["big"]["start"] == "big"
    # Two 20 MB lines, one before each answer: each is one cut line in the log.
    assert len(result["stderr"]) < 64 * 1024


def test_a_server_flooding_its_own_requests_still_gets_its_call_answered():
    result = probe("stdio_pings", 200_000, timeout=60)
    assert result["outcome"]["big"]["start"] == "big"
    assert result["outcome"]["after"] == "after"


def test_a_tools_list_nested_too_deep_fails_the_add_with_the_readers_error():
    result = probe("stdio_deep", 200, timeout=60)
    error = result["outcome"]["error"]
    assert error.startswith("add_mcp_server failed: Tool error: p: Failed to connect MCP server: ")
    assert "recursion limit exceeded" in error


def test_an_answer_without_a_result_fails_its_call_at_once():
    result = probe("stdio_no_result", timeout=60)
    assert result["outcome"] == {"none": "MCP tool error: No result", "null": "MCP tool error: No result"}


@pytest.mark.parametrize(
    "mode, outcome",
    [
        # The start of the answer without its line feed is no message.
        ("half_exit", "MCP tool error: MCP server process exited (exit code 3)"),
        # The whole answer is one, line feed or not.
        ("whole_exit", "the last answer"),
    ],
)
def test_what_a_server_wrote_last_before_it_exited_is_its_last_message_when_whole(mode, outcome):
    result = probe(f"stdio_{mode}", timeout=60)
    assert result["outcome"] == {"big": outcome}


def test_an_event_stream_with_a_charset_is_read_as_one():
    result = probe("http_charset", timeout=10)
    assert result["outcome"] == {"big": {"length": 3, "start": "big"}, "after": "after"}


def test_a_long_tool_result_reaches_the_model_cut(tmp_path):
    provider = 'default_model = "openai/gpt-4o"\nproviders {\n  name = "openai"\n  api_key = "k"\n'
    provider += '  base_url = "http://127.0.0.1:9"\n  models {\n    id = "gpt-4o"\n  }\n}\n'
    session = Agent.create(provider).session(str(tmp_path), permissive=True)
    session.add_mcp_server("sdk", command=sys.executable, args=[SDK_SERVER])
    marker = "\n... (output truncated)"
    for text, kept in [("é" * 60_000, "é" * 51_200), ("a" + "é" * 60_000, "a" + "é" * 51_199), ("ok", None)]:
        output = session.tool("mcp__sdk__echo", {"text": text}).output
        if kept is None:
            assert output == text
        else:
            assert output == kept + marker
            assert len(output.encode()) <= 102_400 + len(marker)
