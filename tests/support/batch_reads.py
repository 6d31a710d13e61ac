"""One batch call of reads in an interpreter of its own, for the tests and the bench
that measure it: `python3 batch_reads.py WORKSPACE COUNT CONFIG` makes a session on
WORKSPACE from the configuration text CONFIG and calls the batch tool once with COUNT
reads, of "e/0.txt" to "e/{COUNT-1}.txt". It prints one JSON object: the call's time
on the clock and in CPU ("wall", "cpu", seconds), the growth of the process's peak
resident memory during the call ("growth_kib"), and the result ("exit_code",
"output")."""

import json
import sys
import time

import rir_uruz


def kib(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1])
    raise KeyError(field)


def main() -> None:
    workspace, count, config = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    session = rir_uruz.Agent.create(config).session(workspace, permissive=True)
    session.tool("ls", {})
    invocations = [{"tool": "read", "args": {"file_path": f"e/{i}.txt"}} for i in range(count)]
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")
    before = kib("VmRSS:")
    wall, cpu = time.perf_counter(), time.process_time()
    result = session.tool("batch", {"invocations": invocations})
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    growth = kib("VmHWM:") - before
    out = {"wall": wall, "cpu": cpu, "growth_kib": growth, "exit_code": result.exit_code, "output": result.output}
    print(json.dumps(out))


if __name__ == "__main__":
    main()
