"""The batch tool as a host meets it: called directly with `session.tool` and asked
for by the model through the scripted provider, several times in one process (the
inner calls' cancellation state outlived a finished call and was touched after it
was freed, which killed the interpreter within a second); a list of ten thousand
entries answered in order; writes and a shell command aimed at one file."""

import hashlib
import json
import os
import subprocess
import sys

import pytest

from provider_agent import agent, answer, provider_hcl, request_bodies, session, tool_call  # noqa: F401 (fixtures)
from sanitizer_support import assert_memory_below

# How often each case runs in one process: the freed state was touched by the
# call after the first, or by the runtime a moment later.
ROUNDS = 3


def workspace_text(session_, relative):
    with open(os.path.join(session_.workspace, relative)) as f:
        return f.read()


def mixed_entries(workspace):
    """Valid and invalid entries in one list, with the text each section must show."""
    return [
        ({"tool": "read", "args": {"file_path": "f.txt"}}, "read", "     1\thi\n"),
        ({"tool": "nope", "args": {}}, "nope", "ERROR: Unknown tool: nope\n"),
        ({"args": {}}, "", "ERROR: tool name is required\n"),
        ({"tool": "read"}, "read", "ERROR: file_path parameter is required\n"),
        ({"tool": 5, "args": {}}, "", "ERROR: tool name is required\n"),
        (
            {"tool": "read", "args": {"file_path": "/etc/hostname"}},
            "read",
            f"ERROR: Workspace boundary violation: tool 'read' path '/etc/hostname' escapes workspace '{workspace}'\n",
        ),
        ({"tool": "bash", "args": {"command": "echo out; exit 3"}}, "bash", "ERROR: out\n\n"),
        ({"tool": "read", "args": "text"}, "read", "ERROR: file_path parameter is required\n"),
        ("entry", "", "ERROR: tool name is required\n"),
        ({"tool": "grep", "args": {"pattern": "("}}, "grep", "ERROR: Invalid regex pattern '(': missing ): (\n"),
        ({"tool": "bash", "args": {"command": "echo last"}}, "bash", "last\n"),
    ]


def sections(rows):
    return "".join(f"--- [{k}: {name}] ---\n{text}\n" for k, (_, name, text) in enumerate(rows, 1))


CASES = {
    "one read": (lambda ws: [({"tool": "read", "args": {"file_path": "f.txt"}}, "read", "     1\thi\n")], 0),
    "slow first, fast second": (
        lambda ws: [
            ({"tool": "bash", "args": {"command": "sleep 0.3; echo slow"}}, "bash", "slow\n"),
            ({"tool": "read", "args": {"file_path": "f.txt"}}, "read", "     1\thi\n"),
        ],
        0,
    ),
    "valid and invalid entries": (mixed_entries, 1),
}


@pytest.fixture
def batch_session(session):
    with open(os.path.join(session.workspace, "f.txt"), "w") as f:
        f.write("hi\n")
    return session


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_direct_calls_answer_each_entry_in_its_own_section(batch_session, case):
    make, exit_code = CASES[case]
    rows = make(batch_session.workspace)
    for _ in range(ROUNDS):
        result = batch_session.tool("batch", {"invocations": [entry for entry, _, _ in rows]})
        assert (result.name, result.exit_code) == ("batch", exit_code)
        assert result.output == sections(rows)


def test_the_model_asks_for_batches_again_and_again(scripted_provider, batch_session):
    rows = mixed_entries(batch_session.workspace)
    invocations = [entry for entry, _, _ in rows]
    for round_ in range(ROUNDS):
        scripted_provider.script([tool_call("batch", {"invocations": invocations}, f"call-{round_}"), answer("done")])
        assert batch_session.send(f"round {round_}").text == "done"
        message = request_bodies(scripted_provider)[-1]["messages"][-1]
        assert (message["role"], message["tool_call_id"]) == ("tool", f"call-{round_}")
        assert message["content"] == sections(rows)


# One batch of reads, each of a file of its own, in a child interpreter.
BATCH_READS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "batch_reads.py")


def test_ten_thousand_entries_are_answered_in_order_in_bounded_memory(tmp_path):
    count = 10_000
    (tmp_path / "e").mkdir()
    for i in range(count):
        (tmp_path / "e" / f"{i}.txt").write_text(f"entry {i}\n")
    child = subprocess.run(
        [sys.executable, BATCH_READS, str(tmp_path), str(count), provider_hcl("http://127.0.0.1:9")],
        capture_output=True,
        text=True,
        timeout=110,
    )
    assert child.returncode == 0, child.stderr
    run = json.loads(child.stdout)
    assert run["exit_code"] == 0
    assert run["output"] == "".join(f"--- [{i + 1}: read] ---\n     1\tentry {i}\n\n" for i in range(count))
    # About 11 KiB an entry while all of them run at once.
    assert_memory_below(run["growth_kib"], 384 * 1024)


def test_writes_and_a_command_aimed_at_one_file_leave_it_whole(batch_session):
    # Large enough that a write torn by another would show.
    first, second = "a" * (1 << 20), "b" * (1 << 20)
    digests = {hashlib.md5(text.encode()).hexdigest() for text in (first, second, "hi\n")}
    invocations = [
        {"tool": "write", "args": {"file_path": "f.txt", "content": first}},
        {"tool": "bash", "args": {"command": "md5sum < f.txt"}},
        {"tool": "write", "args": {"file_path": "f.txt", "content": second}},
    ]
    wrote = f"Wrote {1 << 20} bytes (1 lines) to {os.path.join(batch_session.workspace, 'f.txt')}"
    for _ in range(5):
        result = batch_session.tool("batch", {"invocations": invocations})
        head, seen, tail = result.output.partition("--- [2: bash] ---\n")
        assert (result.exit_code, head) == (0, f"--- [1: write] ---\n{wrote}\n"), result.output[:300]
        digest, _, rest = tail.partition("  -\n\n")
        assert digest in digests
        assert rest == f"--- [3: write] ---\n{wrote}\n"
        assert workspace_text(batch_session, "f.txt") in (first, second)
        assert sorted(os.listdir(batch_session.workspace)) == ["f.txt"]
