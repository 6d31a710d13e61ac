"""The memory a big prompt takes on its way from the Python text to the model
request: a child interpreter per measurement opens a session on the scripted
provider server (served here, on 127.0.0.1), makes the text, reads its resident
size, runs the prompt and reads its own peak (VmHWM of /proc/self/status, reset
just before the call). The figure is the peak's growth over the text's size: the
number of copies of it the call held at once (lower is better).

  send     `session.send(big)`
  stream   `for event in session.stream(big)`, every event read
  history  `session.send("go", history=[a user message of big])`

Each size and road runs in a fresh child; with --module DIR (given more than once)
the same children run with each module build in turn, side by side.

    PYTHONPATH=build/default/python python3 bench/prompt_memory_bench.py [--module DIR ...] [MiB ...]
"""

from __future__ import annotations

import os
import subprocess
import sys

from child_memory import peak_growth, scripted_session, start_peak

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "..", "tests", "support")

ROADS = ("send", "stream", "history")


def child(road: str, size: int, base_url: str) -> None:
    session = scripted_session(base_url)
    # A first prompt sets the engine up (threads, connections, caches).
    session.send("warm up", history=[])
    list(session.stream("warm up", history=[]))
    big = "x" * size
    start = start_peak()
    if road == "send":
        session.send(big, history=[])
    elif road == "stream":
        for _ in session.stream(big, history=[]):
            pass
    else:
        session.send("go", history=[{"role": "user", "content": [{"type": "text", "text": big}]}])
    print(peak_growth(start))


def measure(module: str, road: str, size: int, base_url: str) -> float:
    env = dict(os.environ, PYTHONPATH=module)
    out = subprocess.run(
        [sys.executable, __file__, "child", road, str(size), base_url],
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    if out.returncode != 0:
        raise RuntimeError(out.stderr[-2000:])
    return int(out.stdout.split()[-1]) / size


def main() -> None:
    args = sys.argv[1:]
    modules: list[str] = []
    while args and args[0] == "--module":
        modules.append(os.path.abspath(args[1]))
        args = args[2:]
    modules = modules or [os.environ.get("PYTHONPATH", "")]
    sizes = [int(a) for a in args] or [25, 100]

    sys.path.insert(0, SUPPORT)
    import scripted_provider

    scripted_provider.ScriptedProvider.max_body_bytes = 1 << 31
    provider = scripted_provider.ThreadedProvider(record_bodies=False, check_requests=False)
    provider.provider.fallback = "ok"
    try:
        print(f"{'MiB':>5} {'road':>8} " + " ".join(f"{'/'.join(m.rstrip('/').split('/')[-2:]):>14}" for m in modules))
        for mib in sizes:
            for road in ROADS:
                figures = [measure(m, road, mib << 20, provider.base_url) for m in modules]
                print(f"{mib:>5} {road:>8} " + " ".join(f"{f:>14.2f}" for f in figures), flush=True)
                provider.call(provider.provider.requests.clear)
    finally:
        provider.close()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "child":
        child(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    else:
        main()
