"""Processes forked from a host of the module, by os.fork() and by a multiprocessing
pool with the "fork" start method, each case in a child interpreter of its own. A
child forked after the module's runtime started has none of its threads: its first
blocking call raises at once, and its exit leaves the parent's commands alone. A
child forked before first use builds a runtime of its own and works."""

import os
import subprocess
import sys
import textwrap

import pytest

from provider_agent import provider_hcl
from sanitizer_support import forks_while_threads_allocate

# How long a forked child is given before the case counts it as hung.
HANG_SECS = 20

REFUSAL = (
    "RuntimeError: rir_uruz cannot be used in a process forked after its runtime started (the runtime's threads"
    ' do not exist in the child); start child processes with the "spawn" start method, e.g.'
    ' multiprocessing.get_context("spawn")'
)

# Nothing listens on port 9: no case reaches a model.
NO_PROVIDER = "http://127.0.0.1:9"

PRELUDE = """
import multiprocessing, os, signal, sys, threading, time
import rir_uruz

CONFIG = {config!r}
WORKSPACE = {workspace!r}
HANG_SECS = {hang_secs}


def read_note():
    try:
        session = rir_uruz.Agent.create(CONFIG).session(WORKSPACE)
        return session.tool("read", {{"file_path": "note.txt"}}).output.split()[-1]
    except RuntimeError as error:
        return f"RuntimeError: {{error}}"


def in_forked_child(work):
    # What `work` gives in a child made by os.fork(), which then exits through its
    # exit handlers; its exit status after it.
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(reader)
        os.write(writer, work().encode())
        os.close(writer)
        sys.exit(0)
    os.close(writer)
    deadline = time.monotonic() + HANG_SECS
    while (ended := os.waitpid(pid, os.WNOHANG))[0] == 0:
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return "hung"
        time.sleep(0.02)
    return f"{{os.read(reader, 1 << 16).decode()}} / status {{os.waitstatus_to_exitcode(ended[1])}}"


def in_fork_pool(work):
    with multiprocessing.get_context("fork").Pool(1) as pool:
        try:
            return pool.apply_async(work).get(timeout=HANG_SECS)
        except multiprocessing.TimeoutError:
            return "hung"
"""


def run_script(body: str, workspace) -> str:
    (workspace / "note.txt").write_text("alpha\n")
    code = PRELUDE.format(
        config=provider_hcl(NO_PROVIDER), workspace=str(workspace), hang_secs=HANG_SECS
    ) + textwrap.dedent(body)
    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=3 * HANG_SECS, env=dict(os.environ)
    )
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


@pytest.mark.parametrize(
    "body, expected",
    [
        ("print(read_note()); print(in_forked_child(read_note))", f"alpha\n{REFUSAL} / status 0"),
        ("print(read_note()); print(in_fork_pool(read_note))", f"alpha\n{REFUSAL}"),
        ("print(in_forked_child(read_note)); print(read_note())", "alpha / status 0\nalpha"),
        ("print(in_fork_pool(read_note)); print(read_note())", "alpha\nalpha"),
    ],
    ids=["os.fork after use", "fork pool after use", "os.fork before use", "fork pool before use"],
)
def test_a_forked_child_works_or_refuses_at_once(body, expected, tmp_path):
    assert run_script(body, tmp_path) == expected


def test_a_forked_childs_exit_leaves_the_parents_command_running(tmp_path):
    # The command is running when the child is forked; the child's exit handlers
    # end the child's own commands, which are none.
    body = """
        session = rir_uruz.Agent.create(CONFIG).session(WORKSPACE, permissive=True)
        outputs = []
        command = "touch started; sleep 2; echo finished"
        running = threading.Thread(target=lambda: outputs.append(session.bash(command)))
        running.start()
        while not os.path.exists(os.path.join(WORKSPACE, "started")):
            time.sleep(0.01)
        print(in_forked_child(lambda: "exited"))
        running.join()
        print(outputs)
    """
    assert run_script(body, tmp_path) == "exited / status 0\n['finished\\n']"


@forks_while_threads_allocate
def test_a_child_forked_while_callbacks_run_exits(tmp_path):
    # Engine threads run the queued callables and drop them, each waiting for the
    # interpreter lock (which a busy thread keeps in demand) when the main thread
    # forks; the child has none of them.
    body = """
        config = rir_uruz.SessionQueueConfig()
        config.query_max_concurrency = 8
        session = rir_uruz.Agent.create(CONFIG).session(WORKSPACE, queue_config=config)

        def submitting():
            while True:
                session.submit("query", lambda: 1)

        def busy():
            while True:
                pass

        for _ in range(8):
            threading.Thread(target=submitting, daemon=True).start()
        threading.Thread(target=busy, daemon=True).start()
        session.submit("query", lambda: 1)
        for _ in range(10):
            if (ended := in_forked_child(lambda: "exited")) != "exited / status 0":
                break
        print(ended)
    """
    assert run_script(body, tmp_path) == "exited / status 0"
