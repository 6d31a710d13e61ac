"""Fanning work out to children as a Python host meets it, in one run, through
`Session.tool` against the scripted provider on 127.0.0.1, each child's model
answer held back 200 ms:

parallel    one `parallel_task` call with 8 children
single      one `task` call with one such child (the reference)
sequential  8 `task` calls one after another (for scale)

Prints the median wall-clock time of each and the ratio parallel / single (the
children run at once, so the target is at most 1.5).

  PYTHONPATH=build/default/python python3 bench/team_bench.py [repeats]
"""

from __future__ import annotations

import os
import statistics
import sys
import tempfile
import time

import rir_uruz

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "support"))
from scripted_provider import ThreadedProvider  # noqa: E402

CHILDREN = 8
DELAY_MS = 200


def hcl(base_url: str) -> str:
    return f"""
default_model = "openai/gpt-4o"
providers {{
  name = "openai"
  api_key = "unused"
  base_url = "{base_url}"
  models {{
    id = "gpt-4o"
  }}
}}
"""


def slow_answer(i: int) -> dict:
    return {"openai": {"text": f"child {i} done"}, "delay_ms": DELAY_MS}


def child(i: int) -> dict:
    return {"agent": "general", "description": f"part {i}", "prompt": f"Do part {i}"}


def timed(provider, replies: int, call) -> float:
    provider.script([slow_answer(i) for i in range(replies)])
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def main() -> None:
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    provider = ThreadedProvider()
    try:
        agent = rir_uruz.Agent.create(hcl(provider.base_url))
        with tempfile.TemporaryDirectory() as workspace:
            session = agent.session(workspace, permissive=True)

            def parallel():
                result = session.tool("parallel_task", {"tasks": [child(i) for i in range(CHILDREN)]})
                assert result.output.count("[OK]") == CHILDREN, result.output

            def single():
                assert session.tool("task", child(0)).exit_code == 0

            def sequential():
                for i in range(CHILDREN):
                    assert session.tool("task", child(i)).exit_code == 0

            timed(provider, CHILDREN, parallel)  # warm-up
            par, one, seq = [], [], []
            for _ in range(repeats):
                par.append(timed(provider, CHILDREN, parallel))
                one.append(timed(provider, 1, single))
                seq.append(timed(provider, CHILDREN, sequential))
    finally:
        provider.close()
    p, s, q = (statistics.median(x) * 1000 for x in (par, one, seq))
    print(f"parallel_task, {CHILDREN} children: {p:8.1f} ms (median of {repeats})")
    print(f"task, 1 child:               {s:8.1f} ms")
    print(f"task, {CHILDREN} calls in a row:      {q:8.1f} ms")
    print(f"ratio parallel / single: {p / s:.2f} (target <= 1.5)")


if __name__ == "__main__":
    main()
