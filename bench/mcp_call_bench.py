"""MCP tool calls through the Python API against the official MCP SDK's client.

Two instances of an echo server written with the SDK (bench/mcp_echo_server.py,
stdio) run side by side: one added to a session with `add_mcp_server`, the other
spoken to by the SDK client (`ClientSession` over `stdio_client`) in the same
process. In one run:

- spawn + initialize + tool listing of each (`add_mcp_server` against
  `stdio_client` + `initialize` + `list_tools`);
- 2,000 sequential calls, `session.tool("mcp__bench__echo", ...)` against
  `ClientSession.call_tool`: p50 and p99 of each, and the ratio of the p50s
  (target: at most 0.8);
- the same number of calls made by 8 callers at once: 8 threads calling
  `session.tool` against 8 concurrent asyncio tasks: p50 and p99 per call, and the
  wall time of all calls;
- over streamable HTTP, one instance of the same server under uvicorn on
  127.0.0.1: 1,000 sequential calls through `session.tool` (the server added with
  `add_mcp_server(transport="streamable-http")`) against `ClientSession` over the
  SDK's `streamable_http_client`: p50 and p99 of each and the ratio of the p50s
  (target: at most 0.8).

Run with the module importable: python bench/mcp_call_bench.py
"""

from __future__ import annotations

import asyncio
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from mcp import ClientSession
from mcp.client.stdio import StdioServerParameters, stdio_client
from mcp.client.streamable_http import streamable_http_client

from rir_uruz import Agent

CONFIG = """
default_model = "openai/gpt-4o"
providers {
  name = "openai"
  api_key = "unused"
  base_url = "http://127.0.0.1:9/v1"
  models {
    id = "gpt-4o"
  }
}
"""
SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "mcp_echo_server.py")
CALLS = 2_000
CALLERS = 8
WARM_UP = 50
HTTP_CALLS = 1_000


def percentile(values: list[float], fraction: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def summary(label: str, latencies: list[float]) -> str:
    return (
        f"{label}: p50 {statistics.median(latencies) * 1e6:8.1f} us  "
        f"p99 {percentile(latencies, 0.99) * 1e6:8.1f} us  ({len(latencies)} calls)"
    )


def sequential_calls(session, tool: str, calls: int) -> list[float]:
    """Checks one call's answer, warms up, then times `calls` calls one after another."""
    first = session.tool(tool, {"i": 1})
    assert first.exit_code == 0 and '"i": 1' in first.output, first.output
    for i in range(WARM_UP):
        session.tool(tool, {"i": i})
    sequential = []
    for i in range(calls):
        start = time.perf_counter()
        session.tool(tool, {"i": i})
        sequential.append(time.perf_counter() - start)
    return sequential


def ours(session) -> dict:
    start = time.perf_counter()
    count = session.add_mcp_server("bench", command=sys.executable, args=[SERVER])
    opened = time.perf_counter() - start
    assert count == 1, count
    sequential = sequential_calls(session, "mcp__bench__echo", CALLS)

    concurrent: list[float] = []
    lock = threading.Lock()

    def caller(n: int) -> None:
        mine = []
        for i in range(CALLS // CALLERS):
            start = time.perf_counter()
            session.tool("mcp__bench__echo", {"caller": n, "i": i})
            mine.append(time.perf_counter() - start)
        with lock:
            concurrent.extend(mine)

    threads = [threading.Thread(target=caller, args=(n,)) for n in range(CALLERS)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = time.perf_counter() - start
    session.remove_mcp_server("bench")
    return {"opened": opened, "sequential": sequential, "concurrent": concurrent, "wall": wall}


async def theirs() -> dict:
    server = StdioServerParameters(command=sys.executable, args=[SERVER])
    start = time.perf_counter()
    async with stdio_client(server) as (read, write):
        async with ClientSession(read, write) as client:
            await client.initialize()
            tools = await client.list_tools()
            opened = time.perf_counter() - start
            assert [t.name for t in tools.tools] == ["echo"]
            for i in range(WARM_UP):
                await client.call_tool("echo", {"i": i})
            sequential = []
            for i in range(CALLS):
                start = time.perf_counter()
                await client.call_tool("echo", {"i": i})
                sequential.append(time.perf_counter() - start)
            concurrent: list[float] = []

            async def caller(n: int) -> None:
                for i in range(CALLS // CALLERS):
                    start = time.perf_counter()
                    await client.call_tool("echo", {"caller": n, "i": i})
                    concurrent.append(time.perf_counter() - start)

            start = time.perf_counter()
            await asyncio.gather(*(caller(n) for n in range(CALLERS)))
            wall = time.perf_counter() - start
    return {"opened": opened, "sequential": sequential, "concurrent": concurrent, "wall": wall}


class HttpEchoServer:
    """The echo server over streamable HTTP, ready once it accepts a connection;
    stopped by its pid."""

    def __init__(self) -> None:
        self.process = subprocess.Popen([sys.executable, SERVER, "streamable-http"], stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())
        for _ in range(400):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.025)
        self.url = f"http://127.0.0.1:{self.port}/mcp"

    def stop(self) -> None:
        os.kill(self.process.pid, signal.SIGTERM)
        self.process.wait()


def ours_http(session, url: str) -> list[float]:
    count = session.add_mcp_server("web", transport="streamable-http", url=url)
    assert count == 1, count
    sequential = sequential_calls(session, "mcp__web__echo", HTTP_CALLS)
    session.remove_mcp_server("web")
    return sequential


async def theirs_http(url: str) -> list[float]:
    async with streamable_http_client(url) as (read, write, *_):
        async with ClientSession(read, write) as client:
            await client.initialize()
            for i in range(WARM_UP):
                await client.call_tool("echo", {"i": i})
            sequential = []
            for i in range(HTTP_CALLS):
                start = time.perf_counter()
                await client.call_tool("echo", {"i": i})
                sequential.append(time.perf_counter() - start)
    return sequential


def main() -> int:
    agent = Agent.create(CONFIG)
    with tempfile.TemporaryDirectory() as workspace:
        session = agent.session(workspace, permissive=True)
        a = ours(session)
        b = asyncio.run(theirs())
        # Started only now, so that nothing else runs beside the stdio rounds.
        http = HttpEchoServer()
        try:
            a_http = ours_http(session, http.url)
            b_http = asyncio.run(theirs_http(http.url))
        finally:
            http.stop()
    print(f"spawn + initialize + list: add_mcp_server {a['opened'] * 1e3:.1f} ms, SDK {b['opened'] * 1e3:.1f} ms")
    print(summary("session.tool, sequential     ", a["sequential"]))
    print(summary("SDK call_tool, sequential    ", b["sequential"]))
    ratio = statistics.median(a["sequential"]) / statistics.median(b["sequential"])
    print(f"p50 ratio: {ratio:.3f} (target <= 0.8)")
    print(summary(f"session.tool, {CALLERS} threads     ", a["concurrent"]) + f", wall {a['wall'] * 1e3:.0f} ms")
    print(summary(f"SDK call_tool, {CALLERS} asyncio tasks", b["concurrent"]) + f", wall {b['wall'] * 1e3:.0f} ms")
    print(summary("session.tool, streamable HTTP ", a_http))
    print(summary("SDK call_tool, streamable HTTP", b_http))
    http_ratio = statistics.median(a_http) / statistics.median(b_http)
    print(f"streamable HTTP p50 ratio: {http_ratio:.3f} (target <= 0.8)")
    return 0 if ratio <= 0.8 and http_ratio <= 0.8 else 1


if __name__ == "__main__":
    sys.exit(main())
