"""Saving and resuming sessions through a FileSessionStore, against the same work
done in Python with the json module.

save:   session.save() to a FileSessionStore, against json.dump of the history,
        os.fsync, os.replace over the target and an fsync of the directory (the
        same durability).
resume: Agent.resume_session and history(), against json.load of the file.

One run; histories of 20, 200 and 2,000 messages, tool results of 1 to 4 KB. Each
figure is the median of several repetitions; the ratio is ours over the reference.
The verdict is on wall time; the processor time of the whole process (all its
threads) is shown beside it, as it shifts less on a loaded machine.

    PYTHONPATH=build/default/python python3 bench/session_store_bench.py
"""

import json
import os
import statistics
import sys
import tempfile
import time

from rir_uruz import Agent, FileSessionStore, SessionOptions

CONFIG = """
default_model = "openai/gpt-4o"
providers {
  name = "openai"
  api_key = "unused"
  base_url = "http://127.0.0.1:9/v1"
  models {
    id = "gpt-4o"
  }
}
"""

SIZES = (20, 200, 2000)
TARGETS = {"save": 1.0, "resume": 1.5}


def history_of(count):
    """User prompts, assistant tool calls and tool results of 1 to 4 KB, in turn."""
    messages = []
    for i in range(count):
        kind = i % 3
        if kind == 0:
            messages.append({"role": "user", "content": [{"type": "text", "text": f"step {i}: look at file {i}"}]})
        elif kind == 1:
            messages.append(
                {
                    "role": "assistant",
                    "content": [
                        {"type": "text", "text": "Reading it."},
                        {"type": "tool_use", "id": f"call-{i}", "name": "read", "input": {"file_path": f"src/f{i}.py"}},
                    ],
                }
            )
        else:
            body = "".join(f'{n:5d}  line {n} of file {i} "quoted"\n' for n in range(1024 * (1 + i % 4) // 32))
            messages.append(
                {
                    "role": "user",
                    "content": [
                        {"type": "tool_result", "tool_use_id": f"call-{i - 1}", "content": body, "is_error": False}
                    ],
                }
            )
    return messages


def session_file(session_id, workspace, messages):
    return {
        "id": session_id,
        "config": {
            "name": "",
            "workspace": workspace,
            "system_prompt": None,
            "max_context_length": 200000,
            "auto_compact": False,
        },
        "state": "Active",
        "messages": messages,
        "context_usage": {"used_tokens": 0, "max_tokens": 200000, "percent": 0.0, "turns": 0},
        "total_usage": {"prompt_tokens": 0, "completion_tokens": 0, "total_tokens": 0},
        "tool_names": [],
        "thinking_enabled": False,
        "created_at": 0,
        "updated_at": 0,
    }


def median_seconds(fn, repeat):
    """Median wall and processor seconds of a call."""
    walls, cpus = [], []
    for _ in range(repeat):
        start, start_cpu = time.perf_counter(), time.process_time()
        fn()
        walls.append(time.perf_counter() - start)
        cpus.append(time.process_time() - start_cpu)
    return statistics.median(walls), statistics.median(cpus)


def python_save(history, directory, name):
    target = os.path.join(directory, name)
    tmp = target + ".tmp"
    with open(tmp, "w") as out:
        json.dump(history, out)
        out.flush()
        os.fsync(out.fileno())
    os.replace(tmp, target)
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def python_load(path):
    with open(path) as f:
        return json.load(f)


def main():
    agent = Agent.create(CONFIG)
    rows = []
    failed = False
    with tempfile.TemporaryDirectory() as root:
        workspace = os.path.join(root, "ws")
        sessions = os.path.join(root, "sessions")
        reference = os.path.join(root, "reference")
        for directory in (workspace, sessions, reference):
            os.mkdir(directory)
        for size in SIZES:
            session_id = f"bench-{size}"
            with open(os.path.join(sessions, f"{session_id}.json"), "w") as out:
                json.dump(session_file(session_id, workspace, history_of(size)), out, indent=2)
            options = SessionOptions()
            options.session_store = FileSessionStore(sessions)
            session = agent.resume_session(session_id, options)
            history = session.history()
            assert len(history) == size
            repeat = 30 if size < 2000 else 10

            ours = median_seconds(session.save, repeat)
            theirs = median_seconds(lambda h=history, n=f"{session_id}.json": python_save(h, reference, n), repeat)
            rows.append(("save", size, ours, theirs))

            path = os.path.join(sessions, f"{session_id}.json")
            ours = median_seconds(lambda i=session_id, o=options: agent.resume_session(i, o).history(), repeat)
            theirs = median_seconds(lambda p=path: python_load(p), repeat)
            rows.append(("resume", size, ours, theirs))

    print(f"{'operation':<8} {'messages':>8} {'ours ms':>9} {'reference ms':>13} {'ratio':>6} {'cpu ratio':>9}  target")
    for name, size, (ours, ours_cpu), (theirs, theirs_cpu) in rows:
        ratio = ours / theirs
        cpu_ratio = ours_cpu / theirs_cpu if theirs_cpu > 0 else float("nan")
        target = TARGETS[name]
        counted = size >= 200
        verdict = ("met" if ratio <= target else "MISSED") if counted else "(not counted)"
        failed |= counted and ratio > target
        print(
            f"{name:<8} {size:>8} {ours * 1e3:>9.2f} {theirs * 1e3:>13.2f} {ratio:>6.2f} {cpu_ratio:>9.2f}"
            f"  <= {target} {verdict}"
        )
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
