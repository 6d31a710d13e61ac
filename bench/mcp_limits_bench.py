#!/usr/bin/env python3
"""Peak and held memory, and time, of the MCP and EKT transports against peers that
misbehave on the wire (tests/support/misbehaving_peer.py), each case in a child
interpreter of its own (tests/support/limits_probe.py). The sizes are those that
showed the faults: a line, body or event of 300 MiB, a 384 MiB EKT body, a 20 MB
line that is no message, 200,000 requests of the server's own, a schema nested 200
deep. With --module DIR the module is taken from DIR (a build's python folder), so
two builds can be compared in one run; the last column says what the call gave.

    bench/mcp_limits_bench.py [--module DIR] [--only CASE ...] [--json FILE]
"""

import argparse
import json
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROBE = os.path.join(ROOT, "tests", "support", "limits_probe.py")
MIB = 1 << 20

# case, size, time-out of the server's requests in seconds, what the input is.
CASES = [
    ("stdio_big_result", 300 * MIB, 20, "stdio: one 300 MiB result line"),
    ("stdio_endless", 300 * MIB, 10, "stdio: 300 MiB, no line feed"),
    ("stdio_noise", 20_000_000, 20, "stdio: 20 MB line that is no JSON"),
    ("stdio_pings", 200_000, 20, "stdio: 200,000 pings before the answer"),
    ("stdio_deep", 200, 20, "stdio: tools/list nested 200 deep"),
    ("stdio_no_result", 0, 2, "stdio: answer without result or error"),
    ("http_json_body", 300 * MIB, 60, "streamable HTTP: 300 MiB JSON body"),
    ("http_endless_event", 300 * MIB, 60, "streamable HTTP: 300 MiB event, never ends"),
    ("http_charset", 0, 5, "streamable HTTP: text/event-stream; charset=utf-8"),
    ("sse_endless", 300 * MIB, 60, "HTTP+SSE: 300 MiB event on the stream"),
    ("oauth_token", 300 * MIB, 60, "OAuth: 300 MiB token answer"),
    ("ekt_stdio", 300 * MIB, 20, "EKT stdio: 300 MiB, no line feed"),
    ("ekt_http", 384 * MIB, 60, "EKT HTTP: 384 MiB body"),
]


def outcome_text(result):
    outcome = result.get("outcome", {})
    for key in ("big", "error", "none", "status", "after"):
        if key in outcome:
            value = outcome[key]
            if isinstance(value, dict) and "length" in value:
                return f"{value['length']:,} chars: {value['start'][:70]}"
            return str(value)[:90]
    return json.dumps(outcome)[:90]


def run(case, size, timeout, module):
    env = dict(os.environ, PYTHONPATH=module, MALLOC_MMAP_THRESHOLD_="131072")
    start = time.monotonic()
    done = subprocess.run(
        [sys.executable, PROBE, case, str(size), str(timeout)],
        env=env,
        capture_output=True,
        timeout=600,
    )
    wall = time.monotonic() - start
    lines = done.stdout.decode().strip().splitlines()
    result = json.loads(lines[-1]) if lines else {"outcome": {"error": done.stderr.decode()[-200:]}}
    result["stderr_bytes"] = len(done.stderr)
    result["wall"] = round(wall, 2)
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--module", default=os.path.join(ROOT, "build", "default", "python"))
    parser.add_argument("--only", nargs="*")
    parser.add_argument("--json")
    args = parser.parse_args()
    results = {}
    print(f"module: {args.module}")
    print(f"{'input':52} {'peak MB':>8} {'held MB':>8} {'secs':>6} {'stderr':>11}  outcome")
    for case, size, timeout, text in CASES:
        if args.only and case not in args.only:
            continue
        result = run(case, size, timeout, args.module)
        results[case] = result
        print(
            f"{text:52} {result.get('peak_mb', '-'):>8} {result.get('held_mb', '-'):>8} "
            f"{result.get('seconds', '-'):>6} {result['stderr_bytes']:>11,}  {outcome_text(result)}",
            flush=True,
        )
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
