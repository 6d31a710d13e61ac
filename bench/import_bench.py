"""`import rir_uruz` against `import json`, each sample in a fresh interpreter.

A sample starts a new interpreter and times the import statement alone inside it
(the interpreter's own start-up is left out), then counts the shared objects the
process has mapped. `import json`, the module and, with --before, an earlier build of
the module are sampled in turn, so all figures come from one run under the same load.
Prints medians, each module's excess over json and the ratios; target: the module's
excess over `import json` at most 15 ms.

usage: import_bench.py [--runs N] [--module-dir DIR] [--before DIR]
  --module-dir  the directory holding the module (default: build/default/python)
  --before      the directory of another build of the module, to compare with
"""

import argparse
import os
import statistics
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

SAMPLE = """
import time
start = time.perf_counter()
import {name}
took = time.perf_counter() - start
with open("/proc/self/maps") as maps:
    objects = {{line.split()[-1] for line in maps if ".so" in line.rsplit("/", 1)[-1]}}
print(took, len(objects))
"""


def sample(name: str, module_dir: str | None) -> tuple[float, int]:
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    if module_dir:
        env["PYTHONPATH"] = module_dir
    out = subprocess.run(
        [sys.executable, "-c", SAMPLE.format(name=name)], env=env, capture_output=True, text=True, check=True
    )
    took, objects = out.stdout.split()
    return float(took), int(objects)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--module-dir", default=str(ROOT / "build" / "default" / "python"))
    parser.add_argument("--before")
    args = parser.parse_args()

    subjects = [("import json", "json", None), ("import rir_uruz", "rir_uruz", args.module_dir)]
    if args.before:
        subjects.append(("import rir_uruz (before)", "rir_uruz", args.before))
    times: dict[str, list[float]] = {label: [] for label, _, _ in subjects}
    objects: dict[str, int] = {}
    for _ in range(args.runs):
        for label, name, module_dir in subjects:
            took, count = sample(name, module_dir)
            times[label].append(took)
            objects[label] = count
    median = {label: statistics.median(values) for label, values in times.items()}
    base = median["import json"]
    print(f"import_bench: medians of {args.runs} fresh interpreters each, sampled in turn")
    for label, _, _ in subjects:
        excess = median[label] - base
        print(
            f"  {label:26} {median[label] * 1e3:7.2f} ms  over json {excess * 1e3:7.2f} ms  "
            f"x{median[label] / base:6.2f} of json  {objects[label]:3} shared objects mapped"
        )
    print(f"  excess over json {(median['import rir_uruz'] - base) * 1e3:.2f} ms (target <= 15 ms)")
    if args.before:
        after, before = median["import rir_uruz"], median["import rir_uruz (before)"]
        print(
            f"  after / before  {after / before:.2f} (import), "
            f"{(after - base) / (before - base):.2f} (excess over json)"
        )


if __name__ == "__main__":
    main()
