"""Storing into a growing file memory store, through the Python API.

One session on a fresh FileMemoryStore directory calls `remember_success` 1,000
times with a 20 kB result each, in five batches of 200, and times each batch. The
first batch, on an almost empty store, is the reference: the fifth batch stores
into a store four times as large, so its time against the first's shows how much
a store's cost grows with the store (target: at most 1.5). Also shows the size of
index.json and of the item files at the end.

Run with the module importable: python bench/memory_store_bench.py
"""

from __future__ import annotations

import os
import sys
import tempfile
import time

from rir_uruz import Agent, FileMemoryStore, SessionOptions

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
BATCHES = 5
PER_BATCH = 200
RESULT = ("result line of a tool run, " * 800)[:20_000]


def main() -> int:
    agent = Agent.create(CONFIG)
    with tempfile.TemporaryDirectory() as tmp:
        workspace = os.path.join(tmp, "work")
        os.makedirs(workspace)
        memory = os.path.join(tmp, "memory")
        options = SessionOptions()
        options.memory_store = FileMemoryStore(memory)
        session = agent.session(workspace, options=options)
        times = []
        for batch in range(BATCHES):
            start = time.perf_counter()
            for i in range(PER_BATCH):
                session.remember_success(f"task {batch}-{i}", ["read", "bash"], RESULT)
            times.append(time.perf_counter() - start)
            print(f"batch {batch + 1}: {PER_BATCH} stores in {times[-1] * 1e3:.1f} ms")
        assert session.memory_stats()["long_term_count"] == BATCHES * PER_BATCH
        index = os.path.getsize(os.path.join(memory, "index.json"))
        items_dir = os.path.join(memory, "items")
        items = sum(os.path.getsize(os.path.join(items_dir, name)) for name in os.listdir(items_dir))
        print(f"index.json: {index / 1e6:.1f} MB; item files: {items / 1e6:.1f} MB")
        ratio = times[-1] / times[0]
        print(f"ratio batch {BATCHES} / batch 1: {ratio:.2f} (target <= 1.5)")
        return 0 if ratio <= 1.5 else 1


if __name__ == "__main__":
    sys.exit(main())
