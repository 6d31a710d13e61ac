"""The patch and edit tools through the Python API (`Session.tool`): the time of a
patch of n one-line hunks on a file of n lines, for 4,000 and 32,000 hunks, and the
peak memory and time of an edit with replace_all of "a" by "bb" over a file of
100 MB of "a". Each figure comes from a child interpreter of its own, so that its
peak resident size is that call's; with --baseline DIR an older build's module runs
the same children in the same run. Patch times are the median of several warm
calls; the edit runs once per child, after a warm-up call on a small file, and its
peak is the child's high-water resident size, its growth that peak less the
resident size just before the call.

    python3 bench/file_edit_bench.py [--hunks 4000,32000] [--megabytes 100] [--runs N] [--baseline DIR]

The module under test is the one on PYTHONPATH (build/default/python by default).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_MODULE = os.path.join(HERE, "..", "build", "default", "python")

SESSION = textwrap.dedent("""
    import json, statistics, sys, time
    from rir_uruz import Agent

    hcl = '''
    default_model = "openai/gpt-4o"
    providers {
      name = "openai"
      api_key = "unused"
      base_url = "http://127.0.0.1:9"
      models { id = "gpt-4o" }
    }
    '''
    workspace = sys.argv[1]
    session = Agent.create(hcl).session(workspace)
    with open(workspace + "/warm.txt", "w") as out:
        out.write("a\\n")
    session.tool("edit", {"file_path": "warm.txt", "old_string": "a", "new_string": "b"})
""")

PATCH_CHILD = SESSION + textwrap.dedent("""
    n, runs = int(sys.argv[2]), int(sys.argv[3])
    text = "".join(f"line {k}\\n" for k in range(1, n + 1))
    diff = "".join(f"@@ -{k},1 +{k},1 @@\\n-line {k}\\n+LINE {k}\\n" for k in range(1, n + 1))
    times = []
    for _ in range(runs):
        with open(workspace + "/f.txt", "w") as out:
            out.write(text)
        start = time.perf_counter()
        result = session.tool("patch", {"file_path": "f.txt", "diff": diff})
        times.append(time.perf_counter() - start)
        assert result.exit_code == 0, result.output
    print(json.dumps({"seconds": statistics.median(times)}))
""")

EDIT_CHILD = SESSION + textwrap.dedent("""
    # From /proc: the peak that getrusage reports for a child starts at its parent's size.
    def kib(key):
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith(key + ":"))

    before = kib("VmRSS")
    start = time.perf_counter()
    result = session.tool("edit", {"file_path": "big.txt", "old_string": "a", "new_string": "bb", "replace_all": True})
    seconds = time.perf_counter() - start
    peak = kib("VmHWM")
    assert result.exit_code == 0, result.output
    print(json.dumps({"seconds": seconds, "peak_mb": peak / 1024, "growth_mb": (peak - before) / 1024}))
""")


def run_child(module_dir: str, script: str, *args: str) -> dict:
    env = dict(os.environ, PYTHONPATH=os.path.abspath(module_dir))
    out = subprocess.run([sys.executable, "-c", script, *args], env=env, capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--hunks", default="4000,32000")
    parser.add_argument("--megabytes", type=int, default=100)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--baseline", help="the python/ directory of an older build")
    args = parser.parse_args()
    print(f"load: {os.getloadavg()[0]:.1f}")
    modules = [("after", os.environ.get("PYTHONPATH") or DEFAULT_MODULE)]
    if args.baseline:
        modules.insert(0, ("before", args.baseline))
    for label, module in modules:
        for n in map(int, args.hunks.split(",")):
            with tempfile.TemporaryDirectory(prefix="uruz-patch-bench-") as workspace:
                r = run_child(module, PATCH_CHILD, workspace, str(n), str(args.runs))
            print(f"{label:6} patch of {n} one-line hunks: {r['seconds']:.3f}s")
        with tempfile.TemporaryDirectory(prefix="uruz-edit-bench-") as workspace:
            with open(os.path.join(workspace, "big.txt"), "w") as out:
                out.write("a" * (args.megabytes * 1000 * 1000))
            r = run_child(module, EDIT_CHILD, workspace)
        print(
            f"{label:6} replace_all 'a' -> 'bb' over {args.megabytes} MB: {r['seconds']:.2f}s, "
            f"peak {r['peak_mb']:.0f} MB (grew {r['growth_mb']:.0f} MB)"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
