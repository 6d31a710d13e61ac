"""A command that prints much, run by the bash tool inside a run and directly, as a
user meets it: the scripted provider server (served here, on 127.0.0.1) asks for
one bash call and then answers; each measurement runs in a child interpreter of
its own.

  direct   `session.tool("bash", ...)`: the reference
  send     `session.send(...)`: the same call inside a run nobody streams
  stream   `for event in session.stream(...)`, every tool_output_delta read

The command prints SIZE MiB as lines of 24 characters. The ratios are a road's
wall time over the direct call's of the same round (lower is better; at most 2 is
the aim). A second table streams one line of SIZE MiB: the largest delta and the
child's peak growth (VmHWM of /proc/self/status over its size before the call) as
a share of the output.

    PYTHONPATH=build/default/python python3 bench/bash_in_run_bench.py [--module DIR ...] [rounds] [MiB ...]
"""

from __future__ import annotations

import json
import os
import statistics
import subprocess
import sys
import time

from child_memory import peak_growth, scripted_session, start_peak

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "..", "tests", "support")
TIMEOUT_MS = 600000


def lines_command(size: int) -> str:
    return f"head -c {size} /dev/zero | tr '\\0' a | fold -w 24; echo finished-marker"


def one_line_command(size: int) -> str:
    return f"head -c {size} /dev/zero | tr '\\0' a; echo"


def child(road: str, command: str, base_url: str) -> None:
    import rir_uruz

    session = scripted_session(base_url)
    args = {"command": command, "timeout": TIMEOUT_MS}
    session.tool("bash", {"command": "true"})
    start = start_peak()
    largest = total = 0
    began = time.perf_counter()
    if road == "direct":
        output = session.tool("bash", args).output
    elif road == "send":
        output = session.send("go", history=[]).text
    else:
        output = ""
        for event in session.stream("go", history=[]):
            if event.event_type == rir_uruz.EventType.TOOL_OUTPUT_DELTA:
                largest = max(largest, len(event.text))
                total += len(event.text)
            elif event.event_type == rir_uruz.EventType.TOOL_END:
                output = event.tool_output or ""
    seconds = time.perf_counter() - began
    if "timed out" in output:
        raise RuntimeError(output[-200:])
    print(json.dumps({"seconds": seconds, "largest": largest, "total": total, "growth": peak_growth(start)}))


def measure(module: str, road: str, command: str, provider) -> dict:
    if road != "direct":
        call = {"id": "call-1", "name": "bash", "arguments": {"command": command, "timeout": TIMEOUT_MS}}
        provider.script([{"openai": {"tool_calls": [call]}}, {"openai": {"text": "done"}}])
    out = subprocess.run(
        [sys.executable, __file__, "child", road, command, provider.base_url],
        env=dict(os.environ, PYTHONPATH=module),
        capture_output=True,
        text=True,
        timeout=TIMEOUT_MS / 1000 + 60,
    )
    provider.call(provider.provider.reset)
    if out.returncode != 0:
        raise RuntimeError(out.stderr[-2000:])
    return json.loads(out.stdout.splitlines()[-1])


def main() -> None:
    args = sys.argv[1:]
    modules: list[str] = []
    while args and args[0] == "--module":
        modules.append(os.path.abspath(args[1]))
        args = args[2:]
    modules = modules or [os.environ.get("PYTHONPATH", "")]
    rounds = int(args[0]) if args else 3
    sizes = [int(a) for a in args[1:]] or [50]

    sys.path.insert(0, SUPPORT)
    import scripted_provider

    provider = scripted_provider.ThreadedProvider(record_bodies=False)
    try:
        print(f"{'module':>24} {'MiB':>4} {'road':>7} {'seconds':>8} {'ratio median':>13} {'ratio range':>13}")
        for module in modules:
            for mib in sizes:
                command = lines_command(mib << 20)
                seconds: dict[str, list[float]] = {r: [] for r in ("direct", "send", "stream")}
                ratios: dict[str, list[float]] = {r: [] for r in ("send", "stream")}
                for _ in range(rounds):
                    direct = measure(module, "direct", command, provider)["seconds"]
                    seconds["direct"].append(direct)
                    for road in ("send", "stream"):
                        took = measure(module, road, command, provider)["seconds"]
                        seconds[road].append(took)
                        ratios[road].append(took / direct)
                for road, values in seconds.items():
                    line = f"{module[-24:]:>24} {mib:>4} {road:>7} {statistics.median(values):>8.2f}"
                    if road in ratios:
                        r = ratios[road]
                        line += f" {statistics.median(r):>13.2f} {min(r):>6.2f}-{max(r):<6.2f}"
                    print(line, flush=True)
        print(f"\n{'module':>24} {'MiB':>4} {'one line: largest delta':>24} {'growth / output':>16}")
        for module in modules:
            for mib in sizes:
                figures = measure(module, "stream", one_line_command(mib << 20), provider)
                share = figures["growth"] / (mib << 20)
                print(f"{module[-24:]:>24} {mib:>4} {figures['largest']:>24,} {share:>16.2f}", flush=True)
    finally:
        provider.close()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "child":
        child(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        main()
