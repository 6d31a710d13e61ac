"""Streaming throughput as a user meets it: the scripted provider server (its own
process, on 127.0.0.1) streams N one-word text deltas as chat-completion chunks,
and four readers take the same stream in turn, one after another in each round:

  reference   a plain Python reader of the same request: aiohttp, `readline` +
              `json.loads` of every data line, the delta text taken out
  sync        `for event in session.stream(...)`, each delta's text read
  async       `async for event in session.stream(...)` inside asyncio.run
  send        `session.send(...)`: the same run with nothing handed to Python

Each reader's figure is deltas per second from the call to the last event; each
ratio is a reader's figure divided by the reference's of the same round, printed
as median and range over the rounds (higher is better).

    PYTHONPATH=build/default/python python3 bench/stream_bench.py [rounds] [sizes...]
"""

from __future__ import annotations

import asyncio
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import aiohttp

import rir_uruz

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "..", "tests", "support")
PROVIDER = os.path.join(SUPPORT, "scripted_provider.py")
sys.path.insert(0, SUPPORT)
import scripted_provider  # noqa: E402


class Provider:
    """The scripted provider as a child process, driven by its JSON-line commands."""

    def __init__(self) -> None:
        self.process = subprocess.Popen(
            [sys.executable, PROVIDER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1
        )
        self.port = int(self.process.stdout.readline())
        self.base_url = f"http://127.0.0.1:{self.port}"

    def command(self, **command) -> dict:
        self.process.stdin.write(json.dumps(command) + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def script(self, replies: list[dict]) -> None:
        assert self.command(cmd="script", replies=replies) == {"ok": True}

    def requests(self) -> list[dict]:
        return self.command(cmd="requests")["requests"]

    def close(self) -> None:
        self.process.stdin.close()
        self.process.wait(30)


def stream_reply(deltas: int) -> dict:
    """The answer's SSE body rendered once here, so the server only writes it."""
    answer = {
        "text_pieces": ["word "] * deltas,
        "text": "word " * deltas,
        "usage": {"prompt_tokens": 10, "completion_tokens": deltas},
    }
    body = scripted_provider._frame_sse(scripted_provider._OpenAi(answer, {}).events(), "\n").decode()
    return {"body": body, "headers": {"Content-Type": "text/event-stream"}}


def agent_hcl(base_url: str) -> str:
    return f"""
default_model = "openai/gpt-4o"
providers {{
  name = "openai"
  api_key = "bench-key"
  base_url = "{base_url}"
  models {{
    id = "gpt-4o"
  }}
}}
"""


async def read_plainly(url: str, body: bytes, headers: dict) -> int:
    count = 0
    async with aiohttp.ClientSession() as client:
        async with client.post(url, data=body, headers=headers) as response:
            while True:
                line = await response.content.readline()
                if not line:
                    break
                if not line.startswith(b"data: "):
                    continue
                payload = line[6:].strip()
                if payload == b"[DONE]":
                    continue
                chunk = json.loads(payload)
                choices = chunk.get("choices") or []
                if choices and (choices[0].get("delta") or {}).get("content"):
                    count += 1
    return count


def run_sync(session) -> int:
    count = 0
    for event in session.stream("go"):
        if event.event_type == "text_delta" and event.text:
            count += 1
    return count


async def run_async(session) -> int:
    count = 0
    async for event in session.stream("go"):
        if event.event_type == "text_delta" and event.text:
            count += 1
    return count


def timed(fn) -> tuple[float, object]:
    start = time.perf_counter()
    value = fn()
    return time.perf_counter() - start, value


def main() -> None:
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    sizes = [int(a) for a in sys.argv[2:]] or [5000, 20000]
    provider = Provider()
    workspace = tempfile.mkdtemp(prefix="uruz-stream-bench-")
    try:
        agent = rir_uruz.Agent.create(agent_hcl(provider.base_url))
        session = agent.session(workspace, permissive=True)
        # One run to learn the request the engine sends; the reference replays it.
        provider.script([stream_reply(10)])
        session.send("go", history=[])
        request = provider.requests()[-1]
        url = provider.base_url + request["path"]
        headers = {k: v for k, v in request["headers"] if k.lower() in ("authorization", "content-type")}
        body = request["body"].encode()

        print(f"{'deltas':>7} {'reader':>9} {'deltas/s (median)':>18} {'ratio median':>13} {'ratio range':>15}")
        for deltas in sizes:
            figures: dict[str, list[float]] = {m: [] for m in ("reference", "sync", "async", "send")}
            ratios: dict[str, list[float]] = {m: [] for m in ("sync", "async", "send")}
            for _ in range(rounds):
                provider.script([stream_reply(deltas)] * 4)
                t_ref, n_ref = timed(lambda: asyncio.run(read_plainly(url, body, headers)))
                t_sync, n_sync = timed(lambda: run_sync(session))
                t_async, n_async = timed(lambda: asyncio.run(run_async(session)))
                t_send, result = timed(lambda: session.send("go", history=[]))
                assert n_ref == n_sync == n_async == deltas, (n_ref, n_sync, n_async)
                assert len(result.text) == len("word ") * deltas
                ref = deltas / t_ref
                figures["reference"].append(ref)
                for mode, seconds in (("sync", t_sync), ("async", t_async), ("send", t_send)):
                    figures[mode].append(deltas / seconds)
                    ratios[mode].append(deltas / seconds / ref)
            for mode, values in figures.items():
                line = f"{deltas:>7} {mode:>9} {statistics.median(values):>18,.0f}"
                if mode in ratios:
                    r = ratios[mode]
                    line += f" {statistics.median(r):>13.2f} {min(r):>7.2f}-{max(r):<7.2f}"
                print(line, flush=True)
    finally:
        provider.close()


if __name__ == "__main__":
    main()
