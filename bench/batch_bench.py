"""The batch tool on long lists: one `session.tool("batch", ...)` call of reads, each
of a file of its own, in a fresh interpreter per run, for a list of 2,500 entries
(the reference) and one four times as long. Each run prints the time on the clock,
the process's CPU time and the growth of its peak resident memory during the
call; the summary gives the medians over the blocks and the ratios long / reference
(linear cost: about 4).

    PYTHONPATH=build/default/python python3 bench/batch_bench.py [blocks]
"""

from __future__ import annotations

import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from stream_bench import agent_hcl  # noqa: E402

REFERENCE = 2_500
LONG = 4 * REFERENCE

BATCH_READS = os.path.join(HERE, "..", "tests", "support", "batch_reads.py")
EXPECTED = {
    count: "".join(f"--- [{i + 1}: read] ---\n     1\tentry {i}\n\n" for i in range(count))
    for count in (REFERENCE, LONG)
}


def run(workspace: str, count: int) -> dict:
    child = subprocess.run(
        [sys.executable, BATCH_READS, workspace, str(count), agent_hcl("http://127.0.0.1:9")],
        capture_output=True,
        text=True,
        timeout=600,
    )
    if child.returncode != 0:
        raise SystemExit(child.stderr)
    run = json.loads(child.stdout)
    if run["exit_code"] != 0 or run["output"] != EXPECTED[count]:
        raise SystemExit(f"the batch of {count} answered otherwise: {run['output'][:400]}")
    return {"wall": run["wall"], "cpu": run["cpu"], "growth_mib": run["growth_kib"] / 1024}


def main() -> None:
    blocks = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    with tempfile.TemporaryDirectory() as workspace:
        os.mkdir(os.path.join(workspace, "e"))
        for i in range(LONG):
            with open(os.path.join(workspace, "e", f"{i}.txt"), "w") as f:
                f.write(f"entry {i}\n")
        runs: dict[int, list[dict]] = {REFERENCE: [], LONG: []}
        for _ in range(blocks):
            for count in runs:
                runs[count].append(run(workspace, count))
    medians = {count: {key: statistics.median(r[key] for r in rs) for key in rs[0]} for count, rs in runs.items()}
    for count, m in medians.items():
        print(
            f"{count:>6} entries: {m['wall']:.3f} s on the clock, {m['cpu']:.3f} s CPU, peak +{m['growth_mib']:.1f} MiB"
        )
    ref, long = medians[REFERENCE], medians[LONG]
    print(
        f"ratio {LONG} / {REFERENCE}: clock {long['wall'] / ref['wall']:.2f}, CPU {long['cpu'] / ref['cpu']:.2f}, "
        f"memory {long['growth_mib'] / ref['growth_mib']:.2f}"
    )


if __name__ == "__main__":
    main()
