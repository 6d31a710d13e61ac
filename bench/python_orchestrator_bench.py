"""Sub-agents as a Python host meets them, in one run, against the scripted
provider on 127.0.0.1 answering at once:

orchestrator  20 sub-agents spawned on `Orchestrator.create(agent)` and waited
              for with `wait_all`
threads       20 Python threads, each sending the same prompt on a `Session` of
              its own (the reference)

Prints the median wall-clock time of each and the ratio against the target:
the threads' time times 1.2 plus one 100 ms poll of `wait_all`.

  PYTHONPATH=build/default/python python3 bench/python_orchestrator_bench.py [repeats]
"""

from __future__ import annotations

import os
import statistics
import sys
import tempfile
import threading
import time

import rir_uruz

HERE = os.path.dirname(__file__)
sys.path[:0] = [os.path.join(HERE, "..", "tests", "support"), os.path.join(HERE, "..", "tests", "python")]
from provider_agent import provider_hcl  # noqa: E402
from scripted_provider import ThreadedProvider  # noqa: E402

SUB_AGENTS = 20
POLL_S = 0.1
PROMPT = "Say hello"


def script(provider) -> None:
    provider.script([{"openai": {"text": "hello"}} for _ in range(SUB_AGENTS)])


def orchestrated(provider, agent, workspace: str) -> float:
    script(provider)
    orch = rir_uruz.Orchestrator.create(agent)
    start = time.perf_counter()
    handles = [
        orch.spawn_subagent(rir_uruz.SubAgentConfig("general", PROMPT, workspace=workspace)) for _ in range(SUB_AGENTS)
    ]
    orch.wait_all()
    elapsed = time.perf_counter() - start
    outputs = [h.wait() for h in handles]
    assert outputs == ["hello"] * SUB_AGENTS, outputs
    return elapsed


def threaded(provider, agent, workspace: str) -> float:
    script(provider)
    texts = []

    def run() -> None:
        session = agent.session(workspace)
        texts.append(session.send(PROMPT).text)

    start = time.perf_counter()
    threads = [threading.Thread(target=run) for _ in range(SUB_AGENTS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    elapsed = time.perf_counter() - start
    assert texts == ["hello"] * SUB_AGENTS, texts
    return elapsed


def main() -> None:
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    provider = ThreadedProvider(record_bodies=False)
    try:
        agent = rir_uruz.Agent.create(provider_hcl(provider.base_url))
        with tempfile.TemporaryDirectory() as workspace:
            orchestrated(provider, agent, workspace)  # warm-up
            threaded(provider, agent, workspace)
            orch_times, thread_times = [], []
            for _ in range(repeats):
                orch_times.append(orchestrated(provider, agent, workspace))
                thread_times.append(threaded(provider, agent, workspace))
    finally:
        provider.close()
    o, t = (statistics.median(x) for x in (orch_times, thread_times))
    target = 1.2 * t + POLL_S
    print(f"orchestrator, {SUB_AGENTS} sub-agents + wait_all: {o * 1000:8.1f} ms (median of {repeats})")
    print(f"{SUB_AGENTS} threads, one session each:        {t * 1000:8.1f} ms")
    print(f"target 1.2 x threads + {POLL_S * 1000:.0f} ms poll:       {target * 1000:8.1f} ms")
    print(f"ratio orchestrator / target: {o / target:.2f} (target <= 1.0)")


if __name__ == "__main__":
    main()
