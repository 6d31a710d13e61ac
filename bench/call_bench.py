"""The cost of a blocking call as a user meets it, each against a reference measured
in the same run (ratios: ours / reference, lower is better; median and range over
the blocks of a run):

  round trip  the empty hand-over Python -> runtime -> Python (`Session.cancel()`
              with nothing running: an engine call that completes at once) against
              a `queue.Queue` ping-pong between two Python threads
  send        `Session.send` over the scripted provider server (its own process, on
              127.0.0.1) against the raw HTTP exchange of the same request and
              response bodies, replayed with `http.client` on a kept-alive
              connection: a one-turn text answer, one tool call (two exchanges
              and the tool), and a one-turn answer after a 200-message history

    PYTHONPATH=build/default/python python3 bench/call_bench.py [blocks]
"""

from __future__ import annotations

import http.client
import os
import queue
import statistics
import sys
import tempfile
import threading
import time

import rir_uruz

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from stream_bench import Provider, agent_hcl  # noqa: E402

ROUND_TRIPS = 2000
SENDS = 100


def median_us(samples: list[float]) -> float:
    return statistics.median(samples) * 1e6


def queue_ping_pong(count: int) -> list[float]:
    there, back = queue.Queue(), queue.Queue()

    def echo() -> None:
        while (item := there.get()) is not None:
            back.put(item)

    peer = threading.Thread(target=echo)
    peer.start()
    samples = []
    for i in range(count):
        start = time.perf_counter()
        there.put(i)
        back.get()
        samples.append(time.perf_counter() - start)
    there.put(None)
    peer.join()
    return samples


def empty_round_trips(session, count: int) -> list[float]:
    samples = []
    for _ in range(count):
        start = time.perf_counter()
        session.cancel()
        samples.append(time.perf_counter() - start)
    return samples


def text_answer(text: str = "Done.") -> dict:
    return {"openai": {"text": text, "usage": {"prompt_tokens": 10, "completion_tokens": 2}}}


def read_call() -> dict:
    return {
        "openai": {
            "tool_calls": [{"id": "call-1", "name": "read", "arguments": {"file_path": "small.txt"}}],
            "usage": {"prompt_tokens": 10, "completion_tokens": 2},
        }
    }


def history_of(n: int) -> list[dict]:
    out = []
    for i in range(n):
        role = "user" if i % 2 == 0 else "assistant"
        out.append({"role": role, "content": [{"type": "text", "text": f"message {i} " + "x" * 200}]})
    return out


class Shape:
    def __init__(self, name: str, replies: list[dict], history: list[dict]):
        self.name, self.replies, self.history = name, replies, history


def main() -> None:
    blocks = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    provider = Provider()
    workspace = tempfile.mkdtemp(prefix="uruz-call-bench-")
    with open(os.path.join(workspace, "small.txt"), "w") as f:
        f.write("one\ntwo\nthree\n")
    try:
        agent = rir_uruz.Agent.create(agent_hcl(provider.base_url))
        session = agent.session(workspace, permissive=True)

        ratios, ours, refs = [], [], []
        for _ in range(blocks):
            ref = median_us(queue_ping_pong(ROUND_TRIPS))
            mine = median_us(empty_round_trips(session, ROUND_TRIPS))
            refs.append(ref)
            ours.append(mine)
            ratios.append(mine / ref)
        print(
            f"round trip: ours median {statistics.median(ours):.1f} us, queue.Queue ping-pong "
            f"{statistics.median(refs):.1f} us, ratio median {statistics.median(ratios):.2f} "
            f"range {min(ratios):.2f}-{max(ratios):.2f}"
        )

        shapes = [
            Shape("text-only", [text_answer()], []),
            Shape("one-tool", [read_call(), text_answer()], []),
            Shape("history-200", [text_answer()], history_of(200)),
        ]
        connection = http.client.HTTPConnection("127.0.0.1", provider.port)
        print(f"{'send':>12} {'ours med us':>12} {'raw med us':>11} {'ratio median':>13} {'ratio range':>13}")
        for shape in shapes:
            # One send to learn the requests the engine makes; the reference replays them.
            before = len(provider.requests())
            provider.script(shape.replies)
            session.send("go", history=shape.history)
            exchanges = [
                (
                    r["path"],
                    r["body"].encode(),
                    {k: v for k, v in r["headers"] if k.lower() in ("authorization", "content-type")},
                )
                for r in provider.requests()[before:]
            ]
            assert len(exchanges) == len(shape.replies)
            provider.command(cmd="reset")
            block_ratios, block_ours, block_refs = [], [], []
            for _ in range(blocks):
                mine, raw = [], []
                provider.script(shape.replies * (2 * SENDS))
                for _ in range(SENDS):
                    start = time.perf_counter()
                    for path, body, headers in exchanges:
                        connection.request("POST", path, body=body, headers=headers)
                        response = connection.getresponse()
                        response.read()
                        assert response.status == 200
                    raw.append(time.perf_counter() - start)
                    start = time.perf_counter()
                    result = session.send("go", history=shape.history)
                    mine.append(time.perf_counter() - start)
                    assert result.text == "Done."
                provider.command(cmd="reset")
                block_ours.append(median_us(mine))
                block_refs.append(median_us(raw))
                block_ratios.append(block_ours[-1] / block_refs[-1])
            print(
                f"{shape.name:>12} {statistics.median(block_ours):>12.0f} {statistics.median(block_refs):>11.0f} "
                f"{statistics.median(block_ratios):>13.2f} {min(block_ratios):>6.2f}-{max(block_ratios):<6.2f}",
                flush=True,
            )
        connection.close()
    finally:
        provider.close()


if __name__ == "__main__":
    main()
