"""write, edit and patch at their edges, as a host calls them: names as long as a
directory entry may be, diffs as `diff -u` writes them, files with mixed line ends,
patches of many hunks, and replacements of many matches."""

import os
import subprocess
import textwrap

import pytest

from provider_agent import provider_hcl
from rir_uruz import Agent
from sanitizer_support import CHILD_MEMORY, assert_memory_below


@pytest.fixture
def workspace_session(tmp_path):
    workspace = tmp_path / "ws"
    workspace.mkdir()
    return workspace, Agent.create(provider_hcl("http://127.0.0.1:9")).session(str(workspace), permissive=True)


@pytest.mark.parametrize(
    "name",
    ["n" * 233, "n" * 234, "n" * 255, "\u00e9" * 127 + "x"],
    ids=["233-bytes", "234-bytes", "255-bytes", "255-bytes-of-two-byte-characters"],
)
def test_a_file_with_a_name_of_any_legal_length_is_written_edited_and_patched(workspace_session, name):
    workspace, session = workspace_session
    assert len(name.encode()) <= 255
    calls = [
        ("write", {"file_path": name, "content": "one\ntwo\n"}, "one\ntwo\n"),
        ("edit", {"file_path": name, "old_string": "one", "new_string": "ONE"}, "ONE\ntwo\n"),
        ("patch", {"file_path": name, "diff": "@@ -2,1 +2,1 @@\n-two\n+TWO\n"}, "ONE\nTWO\n"),
    ]
    for tool, args, content in calls:
        result = session.tool(tool, args)
        assert result.exit_code == 0, (tool, result.output)
        assert (workspace / name).read_text() == content, tool
    assert os.listdir(workspace) == [name]


# Each pair is a file before and after; the patch is what `diff -u` writes for them.
DIFF_CASES = {
    "both without a final line end": ("a\nb", "a\nB"),
    "a final line end added": ("a\nb", "a\nb\n"),
    "a final line end removed": ("a\nb\n", "a\nB"),
    "a context line without a line end": ("a\nb", "z\na\nb"),
    "mixed line ends, the last line changed": ("a\r\nb\nc\nd\n", "a\r\nb\nc\nD\n"),
    "crlf lines among lf lines, one replaced": ("one\r\ntwo\r\nthree\n", "one\r\n2\r\nthree\n"),
    "two hunks in a file of mixed line ends": (
        "".join(f"line {k}" + ("\r\n" if k % 3 == 0 else "\n") for k in range(40)),
        "".join(("LINE 5" if k == 5 else f"line {k}") + ("\r\n" if k % 3 == 0 else "\n") for k in range(40) if k != 33),
    ),
}


@pytest.mark.parametrize("before, after", DIFF_CASES.values(), ids=DIFF_CASES.keys())
def test_a_diff_written_by_diff_u_gives_exactly_the_new_file(workspace_session, tmp_path, before, after):
    workspace, session = workspace_session
    (tmp_path / "old").write_bytes(before.encode())
    (tmp_path / "new").write_bytes(after.encode())
    made = subprocess.run(["diff", "-u", "old", "new"], cwd=tmp_path, capture_output=True)
    assert made.returncode == 1, made.stderr
    (workspace / "f.txt").write_bytes(before.encode())
    result = session.tool("patch", {"file_path": "f.txt", "diff": made.stdout.decode()})
    assert result.exit_code == 0, result.output
    assert (workspace / "f.txt").read_bytes() == after.encode()


# Hunks as a model writes them, context lines without their leading blank: only a
# backslash and a blank begin the marker of a missing line end.
BACKSLASH_CONTEXT = {
    "a context line beginning with a backslash": (
        "\\title{t}\n\\section{x}\nold text\n",
        "@@ -1,3 +1,3 @@\n\\title{t}\n\\section{x}\n-old text\n+new text\n",
        "\\title{t}\n\\section{x}\nnew text\n",
    ),
    "the marker after a context line": (
        "\\section{x}\nold",
        "@@ -1,2 +1,2 @@\n \\section{x}\n-old\n\\ No newline at end of file\n+new\n\\ No newline at end of file\n",
        "\\section{x}\nnew",
    ),
}


@pytest.mark.parametrize("before, diff, after", BACKSLASH_CONTEXT.values(), ids=BACKSLASH_CONTEXT.keys())
def test_a_context_line_may_begin_with_a_backslash(workspace_session, before, diff, after):
    workspace, session = workspace_session
    (workspace / "doc.tex").write_bytes(before.encode())
    result = session.tool("patch", {"file_path": "doc.tex", "diff": diff})
    assert result.exit_code == 0, result.output
    assert (workspace / "doc.tex").read_bytes() == after.encode()


def test_a_patch_takes_time_linear_in_its_hunks(fresh_python, tmp_path):
    # n one-line hunks on a file of n lines: eight times the hunks take some eight
    # times as long when each costs the same, 64 times when each costs the file's
    # length. The fastest of three calls of each size is compared.
    config = tmp_path / "agent.hcl"
    config.write_text(provider_hcl("http://127.0.0.1:9"))
    workspace = tmp_path / "ws"
    workspace.mkdir()
    out = fresh_python(
        textwrap.dedent(f"""
        import time
        from rir_uruz import Agent
        session = Agent.create({str(config)!r}).session({str(workspace)!r}, permissive=True)
        path = {str(workspace / "f.txt")!r}

        def fastest(n):
            text = "".join(f"line {{k}}\\n" for k in range(1, n + 1))
            diff = "".join(f"@@ -{{k}},1 +{{k}},1 @@\\n-line {{k}}\\n+LINE {{k}}\\n" for k in range(1, n + 1))
            want = text.replace("line", "LINE")
            times = []
            for _ in range(3):
                with open(path, "w") as out:
                    out.write(text)
                start = time.perf_counter()
                result = session.tool("patch", {{"file_path": "f.txt", "diff": diff}})
                times.append(time.perf_counter() - start)
                assert result.output.startswith(f"Applied {{n}} hunk(s)"), result.output
                assert open(path).read() == want
            return min(times)

        fastest(100)
        print(fastest(32000) / fastest(4000))
    """)
    )
    assert float(out) < 24


def test_replace_all_of_many_matches_takes_memory_of_the_file_and_its_result(fresh_python, tmp_path):
    # 32 MB of "a", each replaced by "bb": the file, its 64 MB result and the
    # executor's snapshot of the file are some 128 MB; a list of where the 32
    # million matches stand would add 256 MB more.
    size = 32 << 20
    config = tmp_path / "agent.hcl"
    config.write_text(provider_hcl("http://127.0.0.1:9"))
    workspace = tmp_path / "ws"
    workspace.mkdir()
    (workspace / "big.txt").write_bytes(b"a" * size)
    (workspace / "warm.txt").write_text("a\n")
    out = fresh_python(
        CHILD_MEMORY
        + textwrap.dedent(f"""
        from rir_uruz import Agent
        session = Agent.create({str(config)!r}).session({str(workspace)!r}, permissive=True)
        session.tool("edit", {{"file_path": "warm.txt", "old_string": "a", "new_string": "b"}})
        before = reset_peak()
        result = session.tool(
            "edit", {{"file_path": "big.txt", "old_string": "a", "new_string": "bb", "replace_all": True}}
        )
        after = kib("VmHWM")
        print(result.output)
        print((after - before) // 1024)
    """)
    )
    summary, grown_mib = out.splitlines()
    assert summary == f"Replaced {size} occurrence(s) in {workspace / 'big.txt'}"
    with open(workspace / "big.txt", "rb") as written:
        assert written.read() == b"b" * (2 * size)
    assert_memory_below(int(grown_mib), 200)
