"""The work the engine does in helper processes, through the module as a user has it:
PDF text read by the PDF helper under its limits (a hostile file's memory measured in a
child interpreter), and shell commands run under the command helper, whose whole tree,
also what calls setsid, ends with a cancelled run and with the interpreter."""

import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from provider_agent import answer, make_agent, provider_hcl, tool_call
from sanitizer_support import CHILD_MEMORY, needs_address_space_limits

SUPPORT = Path(__file__).resolve().parent.parent / "support"
# Nothing listens on port 9: the direct tool calls here need no model.
NO_PROVIDER = "http://127.0.0.1:9"
LIMIT_TEXT = "PDF parsing exceeded its memory or time limit"
# A shell command that starts a process in a session of its own, writes that
# process's pid to the file "pid", and waits.
SETSID_COMMAND = "setsid sleep 300 & echo $! > pid; sleep 300"


def gone(pid: int) -> bool:
    """Whether the process is gone (a zombie waiting for its parent counts as gone)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return True
    return stat[stat.rindex(")") + 2] == "Z"


def becomes_gone(pid: int) -> bool:
    """Polls for the process to go; the bound only stops a hang."""
    for _ in range(400):
        if gone(pid):
            return True
        time.sleep(0.05)
    return False


def written_pid(workspace: Path) -> int:
    """The pid the command wrote, once the whole line is there."""
    path = workspace / "pid"
    for _ in range(600):
        text = path.read_text() if path.exists() else ""
        if text.endswith("\n"):
            return int(text)
        time.sleep(0.05)
    raise AssertionError("the command wrote no pid")


@pytest.fixture(scope="module")
def pdfs(tmp_path_factory):
    out = tmp_path_factory.mktemp("pdfs")
    for extra in ([], ["--hostile"]):
        subprocess.run([sys.executable, str(SUPPORT / "make_pdfs.py"), str(out), *extra], check=True)
    return out


PARSE_IN_CHILD = (
    CHILD_MEMORY
    + """
import sys, rir_uruz
hcl, workspace, name = sys.argv[1:4]
session = rir_uruz.Agent.create(hcl).session(workspace, permissive=True)
print(session.tool("agentic_parse", {"path": name}).output)
print("peak-kb", kib("VmHWM"))
"""
)


def parse_in_child(pdfs: Path, name: str) -> tuple[str, int, str]:
    """The agentic_parse report of `name` in a fresh interpreter, its peak RSS in KB
    (the interpreter's own, not the helper's) and its warning log lines."""
    run = subprocess.run(
        [sys.executable, "-c", PARSE_IN_CHILD, provider_hcl(NO_PROVIDER), str(pdfs), name],
        capture_output=True,
        text=True,
        timeout=120,
        env={**os.environ, "RIR_URUZ_LOG": "warn"},
    )
    assert run.returncode == 0, run.stderr
    report, peak = run.stdout.rsplit("peak-kb ", 1)
    return report, int(peak), run.stderr


@needs_address_space_limits
def test_a_hostile_pdf_is_cut_at_the_limit_while_the_interpreter_stays_small(pdfs):
    report, plain_peak, _ = parse_in_child(pdfs, "text.pdf")
    assert "the harbour crews moved grain" in report
    # nested.pdf takes a reader that holds every saved graphics state about 1 GB.
    report, hostile_peak, log = parse_in_child(pdfs, "nested.pdf")
    assert LIMIT_TEXT in log
    assert "Hostile page" not in report
    assert hostile_peak < plain_peak + 50 * 1024, (plain_peak, hostile_peak)


EXIT_IN_CHILD = """
import os, signal, sys, threading, time, rir_uruz
hcl, workspace, command, how = sys.argv[1:5]
session = rir_uruz.Agent.create(hcl).session(workspace, permissive=True)
threading.Thread(target=session.tool, args=("bash", {"command": command}), daemon=True).start()
pid = os.path.join(workspace, "pid")
while not (os.path.exists(pid) and open(pid).read().endswith("\\n")):
    time.sleep(0.02)
print("running", flush=True)
if how == "exit":
    sys.exit(0)
if how == "_exit":
    os._exit(0)
time.sleep(300)
"""


@pytest.mark.parametrize("how", ["exit", "_exit", "SIGKILL"])
def test_what_a_command_started_in_a_session_of_its_own_ends_with_the_interpreter(tmp_path, how):
    child = subprocess.Popen(
        [sys.executable, "-c", EXIT_IN_CHILD, provider_hcl(NO_PROVIDER), str(tmp_path), SETSID_COMMAND, how],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline() == "running\n"
        escaped = written_pid(tmp_path)
        if how == "SIGKILL":
            child.kill()
        child.wait(timeout=60)
    finally:
        child.kill()
        child.wait()
    assert becomes_gone(escaped)


def test_cancelling_a_run_ends_what_its_command_started_in_a_session_of_its_own(scripted_provider, tmp_path):
    scripted_provider.script([tool_call("bash", {"command": SETSID_COMMAND}), answer("done")])
    session = make_agent(scripted_provider).session(str(tmp_path), permissive=True)
    escaped = {}

    def cancel_once_started():
        escaped["pid"] = written_pid(tmp_path)
        escaped["cancelled"] = session.cancel()

    canceller = threading.Thread(target=cancel_once_started)
    canceller.start()
    with pytest.raises(RuntimeError, match="^Agent execution failed: "):
        session.send("start it")
    canceller.join(60)
    assert escaped["cancelled"] is True
    assert becomes_gone(escaped["pid"])
