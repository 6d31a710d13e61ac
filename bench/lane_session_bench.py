"""The session lane queue as a Python host meets it, in one run:

batch       `Session.submit_batch("query", callables)` of 64 callables that each
            sleep 20 ms, on a Query lane of concurrency 4, against
            `concurrent.futures.ThreadPoolExecutor(4).map` of the same callables
            (ratio ours / pool, lower is better; the pool's floor is 16 rounds of
            20 ms, 320 ms, while the queue dispatches at most one command per
            10 ms scheduler pass, so 64 passes, 640 ms, are its floor: 2.0)
round trip  one callable on a Query lane set to "external": `submit` parks it, a
            host thread sees it in `pending_external_tasks` and completes it,
            `submit` returns (p50 and p99 in milliseconds)

  PYTHONPATH=build/default/python python3 bench/lane_session_bench.py [batches] [round_trips]
"""

from __future__ import annotations

import statistics
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import rir_uruz

ITEMS = 64
SLEEP_S = 0.020
CONCURRENCY = 4

# No model call is made: the provider's address is never contacted.
HCL = """
default_model = "openai/gpt-4o"
providers {
  name = "openai"
  api_key = "unused"
  base_url = "http://127.0.0.1:9"
  models {
    id = "gpt-4o"
  }
}
"""


def sleeper(i: int):
    def run():
        time.sleep(SLEEP_S)
        return i

    return run


def timed(fn) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def bench_batch(session, batches: int) -> tuple[list[float], list[float]]:
    callables = [sleeper(i) for i in range(ITEMS)]
    ours, pool_times = [], []
    with ThreadPoolExecutor(CONCURRENCY) as pool:
        for _ in range(batches):
            start = time.perf_counter()
            result = session.submit_batch("query", callables)
            ours.append(time.perf_counter() - start)
            assert result == list(range(ITEMS))
            pool_times.append(timed(lambda: list(pool.map(lambda f: f(), callables))))
    return ours, pool_times


def bench_round_trip(session, count: int) -> list[float]:
    session.set_lane_handler("query", "external", 30000)
    done = threading.Event()

    def host():
        while not done.is_set():
            for task in session.pending_external_tasks():
                session.complete_external_task(task["task_id"], True, {"ok": True})
            time.sleep(0.0002)

    worker = threading.Thread(target=host)
    worker.start()
    samples = []
    try:
        for _ in range(count):
            start = time.perf_counter()
            assert session.submit("query", lambda: None) == {"ok": True}
            samples.append(time.perf_counter() - start)
    finally:
        done.set()
        worker.join()
    session.set_lane_handler("query")
    return samples


def percentile(samples: list[float], p: float) -> float:
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(p * len(ordered)))]


def main() -> None:
    batches = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    round_trips = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    agent = rir_uruz.Agent.create(HCL)
    config = rir_uruz.SessionQueueConfig()
    config.set_query_concurrency(CONCURRENCY)
    with tempfile.TemporaryDirectory() as workspace:
        session = agent.session(workspace, queue_config=config)
        session.submit_batch("query", [sleeper(0)])  # warm-up: the runtime and the scheduler
        ours, pool = bench_batch(session, batches)
        ratios = [a / b for a, b in zip(ours, pool, strict=True)]
        print(
            f"batch        ours {statistics.median(ours) * 1e3:7.1f} ms   pool {statistics.median(pool) * 1e3:7.1f} ms"
            f"   ratio median {statistics.median(ratios):.2f} (range {min(ratios):.2f}-{max(ratios):.2f},"
            f" {batches} batches; target <= 2.2)"
        )
        trips = bench_round_trip(session, round_trips)
        print(
            f"round trip   p50 {percentile(trips, 0.50) * 1e3:6.2f} ms   p99 {percentile(trips, 0.99) * 1e3:6.2f} ms"
            f"   ({round_trips} submits; target p50 <= 25 ms)"
        )


if __name__ == "__main__":
    main()
