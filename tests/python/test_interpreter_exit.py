"""The interpreter exits with the script's own status while the engine still holds
Python objects or runs Python callbacks: queued callables waiting on their lane or
running, external tasks parked, daemon threads in the middle of blocking calls, and
callbacks that never return. Each case is a script run in child interpreters,
several times since the faults are races at exit, half of them ending at the end
of the script (status 0), half through sys.exit(3)."""

import os
import subprocess
import sys
import textwrap
import time

import pytest

from provider_agent import provider_hcl

# Rounds per case, each two child interpreters at once, one per ending: an exit race
# that the module loses shows in nearly every round (more at once load the machine
# so far that the race is lost less often).
ROUNDS = 4
ENDINGS = [("pass", 0), ("sys.exit(3)", 3)]
# How long a round may take; an exit that waits for a callback never ends.
ROUND_SECS = 30
# What a process prints when the interpreter ends a thread inside this library's
# frames (a catch-all swallowing the unwind, std::terminate) or fails itself.
CRASH_TEXTS = ("FATAL", "Fatal Python error", "terminate called")

# Nothing listens on port 9: no case reaches a model.
NO_PROVIDER = "http://127.0.0.1:9"

PRELUDE = """
import sys, threading, time
import rir_uruz

agent = rir_uruz.Agent.create({config!r})
workspace = {workspace!r}
started = threading.Event()
never = threading.Event()


def queued(concurrency=4):
    config = rir_uruz.SessionQueueConfig()
    config.query_max_concurrency = concurrency
    return agent.session(workspace, queue_config=config, permissive=True)


def plain():
    return agent.session(workspace, permissive=True)


def in_background(target, *args):
    threading.Thread(target=target, args=args, daemon=True).start()


def looping(call, threads=4):
    def loop():
        while True:
            call()
            started.set()

    for _ in range(threads):
        in_background(loop)

"""

ENDING = """
if not started.wait(30):
    sys.exit(99)
{ending}
"""

SCENARIOS = {
    "200 callables queued on a lane of concurrency 1": """
        session = queued(concurrency=1)

        def work():
            started.set()
            return 1

        for _ in range(200):
            in_background(session.submit, "query", work)
    """,
    "queued callables running": """
        session = queued(concurrency=8)

        def work():
            started.set()
            time.sleep(0.001)
            return 1

        looping(lambda: session.submit("query", work), threads=8)
    """,
    "external tasks parked and answered": """
        session = queued()
        session.set_lane_handler("query", "external", 60000)

        def answer_all():
            for task in session.pending_external_tasks():
                session.complete_external_task(task["task_id"], True, {"ok": 1})

        looping(lambda: session.submit("query", lambda: 1))
        looping(answer_all, threads=1)
    """,
    "daemon threads reading queue_stats": """
        session = queued()
        looping(session.queue_stats)
    """,
    "daemon threads counting hooks": """
        session = plain()
        looping(session.hook_count)
    """,
    "daemon threads submitting": """
        session = queued()
        looping(lambda: session.submit("query", lambda: 1))
    """,
    "daemon threads reading a file": """
        session = plain()
        looping(lambda: session.tool("read", {"file_path": "note.txt"}), threads=16)
    """,
    "daemon threads sending a Python slash command": """
        session = plain()
        session.register_command("echo", "Echo", lambda args, ctx: args)
        looping(lambda: session.send("/echo hi"))
    """,
    "a hook waiting forever": """
        session = plain()

        def hook(event):
            started.set()
            never.wait()

        session.register_hook("waits", "pre_prompt", handler=hook)
        in_background(session.send, "hello")
    """,
    "a slash command waiting forever": """
        session = plain()

        def command(args, ctx):
            started.set()
            never.wait()

        session.register_command("wait", "Waits", command)
        in_background(session.send, "/wait")
    """,
    "a queued callable waiting forever": """
        session = queued()

        def work():
            started.set()
            never.wait()

        in_background(session.submit, "query", work)
    """,
    "a queued callable that keeps computing": """
        session = queued()

        def work():
            started.set()
            while True:
                pass

        in_background(session.submit, "query", work)
    """,
    "a slash command that keeps sleeping": """
        session = plain()

        def command(args, ctx):
            started.set()
            while True:
                time.sleep(0.001)

        session.register_command("nap", "Naps", command)
        in_background(session.send, "/nap")
    """,
}


def script(body: str, workspace: str, ending: str) -> str:
    return (
        PRELUDE.format(config=provider_hcl(NO_PROVIDER), workspace=workspace)
        + textwrap.dedent(body)
        + ENDING.format(ending=ending)
    )


def run_round(name: str, workspace: str) -> list[tuple[int, int, str]]:
    """(expected status, status, stderr) of each child of one round."""
    children = [
        subprocess.Popen(
            [sys.executable, "-c", script(SCENARIOS[name], workspace, ending)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=dict(os.environ),
        )
        for ending, _ in ENDINGS
    ]
    deadline = time.monotonic() + ROUND_SECS
    outcomes = []
    try:
        for child, (_, expected) in zip(children, ENDINGS, strict=True):
            try:
                _, stderr = child.communicate(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                pytest.fail(f"an interpreter did not exit within {ROUND_SECS} s")
            outcomes.append((expected, child.returncode, stderr))
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()
    return outcomes


@pytest.mark.parametrize("name", SCENARIOS)
def test_the_interpreter_exits_with_the_scripts_status(name, tmp_path):
    (tmp_path / "note.txt").write_text("alpha\n")
    for _ in range(ROUNDS):
        for expected, status, stderr in run_round(name, str(tmp_path)):
            assert status == expected, stderr
            assert not any(text in stderr for text in CRASH_TEXTS), stderr
