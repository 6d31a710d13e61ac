"""Recall through the Python API against the scan a user would write.

A memory directory of 10,000 items (200 to 2,000 characters each) is written
directly: one file per item under items/ and index.json. Then, in one run:

- `session.recall_similar(query, 5)` on a session over that directory, against a
  naive Python scan of the same files (json.load of every item file, a substring
  test on the lower-cased content, the same relevance sort), p50 of each and their
  ratio (target: at most 0.05);
- `session.remember_success` (each call appends one entry to the index) on stores
  of 1,000 and 10,000 items, p50.

Run with the module importable: python bench/memory_recall_bench.py
"""

from __future__ import annotations

import datetime
import json
import math
import os
import random
import statistics
import sys
import tempfile
import time
import uuid

from rir_uruz import Agent, FileMemoryStore, SessionOptions

WORDS = [
    "build",
    "test",
    "deploy",
    "cache",
    "index",
    "parser",
    "session",
    "memory",
    "network",
    "retry",
    "queue",
    "lane",
    "tool",
    "prompt",
    "answer",
    "module",
    "config",
    "schema",
    "file",
    "folder",
    "branch",
    "commit",
    "merge",
    "review",
    "patch",
    "fix",
    "error",
    "warning",
    "trace",
]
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
QUERY = "needle phrase"
RECALL_RUNS = 41
STORE_RUNS = 31


def rfc3339(moment: datetime.datetime) -> str:
    return moment.strftime("%Y-%m-%dT%H:%M:%S") + f".{moment.microsecond // 1000:03d}Z"


def write_memory_dir(path: str, count: int, rng: random.Random) -> None:
    items = os.path.join(path, "items")
    os.makedirs(items)
    now = datetime.datetime.now(datetime.UTC)
    index = []
    for i in range(count):
        length = rng.randint(200, 2000)
        words = []
        size = 0
        while size < length:
            word = rng.choice(WORDS)
            words.append(word)
            size += len(word) + 1
        content = " ".join(words)[:length]
        if i % 100 == 0:  # one item in a hundred holds the phrase searched for
            content = content[: length - 20] + " Needle Phrase here"
        item = {
            "id": str(uuid.UUID(int=rng.getrandbits(128), version=4)),
            "content": content,
            "timestamp": rfc3339(now - datetime.timedelta(seconds=rng.randint(0, 90 * 86400))),
            "importance": round(rng.random(), 2),
            "tags": [rng.choice(["success", "failure"])],
            "memory_type": "episodic",
            "metadata": {},
            "access_count": 0,
            "last_accessed": None,
        }
        with open(os.path.join(items, item["id"] + ".json"), "w") as out:
            json.dump(item, out, indent=2)
        index.append(
            {
                "id": item["id"],
                "content_lower": content.lower(),
                "tags": item["tags"],
                "importance": item["importance"],
                "timestamp": item["timestamp"],
                "memory_type": item["memory_type"],
            }
        )
    with open(os.path.join(path, "index.json"), "w") as out:
        json.dump(index, out, separators=(",", ":"))


def naive_recall(path: str, query: str, limit: int) -> list[dict]:
    """What a user would write: read every item, test, rank by relevance."""
    items_dir = os.path.join(path, "items")
    needle = query.lower()
    found = []
    for name in os.listdir(items_dir):
        if not name.endswith(".json"):
            continue
        with open(os.path.join(items_dir, name)) as f:
            item = json.load(f)
        if needle in item["content"].lower():
            found.append(item)
    now = datetime.datetime.now(datetime.UTC)

    def relevance(item: dict) -> float:
        stamp = datetime.datetime.fromisoformat(item["timestamp"])
        age = int((now - stamp).total_seconds())
        return item["importance"] * 0.7 + 0.3 * math.exp(age / -86400 / 30)

    found.sort(key=relevance, reverse=True)
    return found[:limit]


def p50(fn, runs: int) -> float:
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def open_session(agent: Agent, memory_dir: str, workspace: str):
    options = SessionOptions()
    options.memory_store = FileMemoryStore(memory_dir)
    return agent.session(workspace, options=options)


def main() -> int:
    rng = random.Random(28)
    agent = Agent.create(CONFIG)
    with tempfile.TemporaryDirectory() as tmp:
        workspace = os.path.join(tmp, "work")
        os.makedirs(workspace)
        big = os.path.join(tmp, "memory-10000")
        write_memory_dir(big, 10_000, rng)
        session = open_session(agent, big, workspace)

        ours = session.recall_similar(QUERY, 5)
        theirs = naive_recall(big, QUERY, 5)
        assert {i["id"] for i in ours} == {i["id"] for i in theirs}, "the two recalls disagree"
        naive_recall(big, QUERY, 5)  # warm the page cache for both
        recall = p50(lambda: session.recall_similar(QUERY, 5), RECALL_RUNS)
        naive = p50(lambda: naive_recall(big, QUERY, 5), max(5, RECALL_RUNS // 4))
        print(f"recall_similar(query, 5) over 10,000 items: p50 {recall * 1e3:.3f} ms")
        print(f"naive Python scan:                          p50 {naive * 1e3:.3f} ms")
        print(f"ratio: {recall / naive:.4f} (target <= 0.05)")

        small = os.path.join(tmp, "memory-1000")
        write_memory_dir(small, 1_000, rng)
        for label, path in (("1,000", small), ("10,000", big)):
            remembering = open_session(agent, path, workspace)
            stored = p50(
                lambda s=remembering: s.remember_success("bench task", ["read"], "result text " * 20), STORE_RUNS
            )
            print(f"remember_success on {label} items: p50 {stored * 1e3:.3f} ms")
        return 0 if recall / naive <= 0.05 else 1


if __name__ == "__main__":
    sys.exit(main())
