"""grep as a user meets it: `Session.grep` through the Python API against `rg` run
as a subprocess from Python (its output read back, as our call's text is), on one
generated tree of 15,000 small files. The module under test runs in a child
interpreter of its own, and with --baseline DIR an older build's module in another
child in the same run, so that their ratios compare. Each figure is the median
wall time of several warm calls; a ratio is ours over rg's in the same child
(lower is better).

    python3 bench/grep_session_bench.py [--files N] [--runs N] [--cpus 0-7] [--baseline DIR]

The module under test is the one on PYTHONPATH (build/default/python by default).
--cpus pins the whole run, rg included, to those cores: on a shared machine pick
cores that are idle, so both sides get the same ones.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_MODULE = os.path.join(HERE, "..", "build", "default", "python")

WORDS = "int return value struct const auto std::vector size_t if else for while buffer count name".split()
SEARCHES = [("literal", "GENERATED_NEEDLE_TOKEN"), ("regex", "needle_[0-9]+_end")]


def generate_tree(root: str, count: int) -> None:
    """Deterministic source-like files, 100 to a directory."""
    rng = random.Random(7)
    extensions = [".hpp", ".cpp", ".txt", ".md"]
    for i in range(count):
        directory = os.path.join(root, f"d{i // 2000:03}", f"s{(i // 100) % 20:02}")
        os.makedirs(directory, exist_ok=True)
        lines = []
        for _ in range(10 + rng.randrange(30)):
            line = " ".join(rng.choice(WORDS) for _ in range(6))
            if rng.randrange(5000) == 0:
                line += " GENERATED_NEEDLE_TOKEN"
            if rng.randrange(3000) == 0:
                line += f" needle_{rng.randrange(1000)}_end"
            lines.append(line)
        with open(os.path.join(directory, f"file{i}{extensions[i % 4]}"), "w") as out:
            out.write("\n".join(lines) + "\n")


CHILD = textwrap.dedent("""
    import json, statistics, subprocess, sys, time
    from rir_uruz import Agent

    tree, runs, searches = sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3])
    hcl = '''
    default_model = "openai/gpt-4o"
    providers {
      name = "openai"
      api_key = "unused"
      base_url = "http://127.0.0.1:9"
      models { id = "gpt-4o" }
    }
    '''
    session = Agent.create(hcl).session(tree)

    def median(fn):
        fn()
        times = []
        for _ in range(runs):
            start = time.perf_counter()
            fn()
            times.append(time.perf_counter() - start)
        return statistics.median(times)

    results = []
    for what, pattern in searches:
        text = session.grep(pattern)
        rg = ["rg", "--hidden", "-n", "--no-messages", pattern, tree]
        theirs = subprocess.run(rg, capture_output=True, text=True).stdout
        ours_s = median(lambda: session.grep(pattern))
        rg_s = median(lambda: subprocess.run(rg, capture_output=True, text=True))
        results.append({"what": what, "pattern": pattern, "ours": ours_s, "rg": rg_s,
                        "summary": text.splitlines()[-1], "rg_lines": theirs.count("\\n")})
    print(json.dumps(results))
""")


def run_child(module_dir: str, tree: str, runs: int) -> list[dict]:
    env = dict(os.environ, PYTHONPATH=os.path.abspath(module_dir))
    out = subprocess.run(
        [sys.executable, "-c", CHILD, tree, str(runs), json.dumps(SEARCHES)],
        env=env,
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(out.stdout)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=15000)
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--cpus", help="cores to pin the run to, as 0-3,6")
    parser.add_argument("--baseline", help="the python/ directory of an older build")
    args = parser.parse_args()
    if not shutil.which("rg"):
        print("rg is not installed")
        return 1
    if args.cpus:
        cpus = set()
        for part in args.cpus.split(","):
            low, _, high = part.partition("-")
            cpus.update(range(int(low), int(high or low) + 1))
        os.sched_setaffinity(0, cpus)
    print(f"cores: {sorted(os.sched_getaffinity(0))}, load: {os.getloadavg()[0]:.1f}")
    modules = [("after", os.environ.get("PYTHONPATH") or DEFAULT_MODULE)]
    if args.baseline:
        modules.insert(0, ("before", args.baseline))
    with tempfile.TemporaryDirectory(prefix="uruz-grep-bench-") as tree:
        generate_tree(tree, args.files)
        for label, module in modules:
            for r in run_child(module, tree, args.runs):
                print(
                    f"{label:6} grep {r['what']:7} {r['pattern']}: session.grep {r['ours']:.4f}s "
                    f"[{r['summary']}]  rg {r['rg']:.4f}s [{r['rg_lines']} lines]  ratio {r['ours'] / r['rg']:.2f}"
                )
    return 0


if __name__ == "__main__":
    sys.exit(main())
