"""The file tools as the model drives them and as a host calls them: special files
refused at once, paths with a NUL refused, AGENTS.md read inside the workspace,
large files read in bounded memory, configuration files refused when they are no
small regular file."""

import codecs
import json
import os
import subprocess
import textwrap

import pytest

from provider_agent import agent, answer, provider_hcl, request_bodies, session  # noqa: F401
from rir_uruz import Agent
from sanitizer_support import CHILD_MEMORY, assert_memory_below


def tool_calls(*calls) -> dict:
    """One model answer asking for several tool calls, in order."""
    return {
        "openai": {
            "tool_calls": [
                {"id": f"call-{k}", "name": name, "arguments": args} for k, (name, args) in enumerate(calls)
            ],
            "usage": {"prompt_tokens": 5, "completion_tokens": 1},
        }
    }


def tool_results(provider) -> dict[str, str]:
    """The tool results the last model request carried, by call id."""
    messages = request_bodies(provider)[-1]["messages"]

    def text(content):
        return content if isinstance(content, str) else "".join(part.get("text", "") for part in content)

    return {m["tool_call_id"]: text(m["content"]) for m in messages if m.get("role") == "tool"}


def test_file_tools_refuse_a_named_pipe_and_the_run_goes_on(scripted_provider, session, tmp_path):
    os.mkfifo(tmp_path / "pipe")
    scripted_provider.script(
        [
            tool_calls(
                ("read", {"file_path": "pipe"}),
                ("edit", {"file_path": "pipe", "old_string": "a", "new_string": "b"}),
                ("patch", {"file_path": "pipe", "diff": "@@ -1 +1 @@\n-a\n+b\n"}),
                ("write", {"file_path": "pipe", "content": "x"}),
                ("grep", {"pattern": "x", "path": "pipe"}),
            ),
            answer("done"),
        ]
    )
    assert session.send("look at the pipe").text == "done"
    results = tool_results(scripted_provider)
    pipe = str(tmp_path / "pipe")
    assert results == {
        "call-0": f"Failed to read file {pipe}: not a regular file: a named pipe",
        "call-1": f"Failed to read file {pipe}: not a regular file: a named pipe",
        "call-2": f"Failed to read file {pipe}: not a regular file: a named pipe",
        "call-3": f"Failed to write file {pipe}: not a regular file: a named pipe",
        "call-4": "No matches found for pattern: x",
    }


def test_a_path_holding_a_nul_is_refused_and_names_the_cause(scripted_provider, session, tmp_path):
    (tmp_path / "keep.txt").write_text("keep\n")
    scripted_provider.script(
        [
            tool_calls(("write", {"file_path": "keep.txt\u0000.bak", "content": "lost"})),
            answer("done"),
        ]
    )
    assert session.send("write it").text == "done"
    assert "NUL character (U+0000)" in tool_results(scripted_provider)["call-0"]
    edit = session.tool("edit", {"file_path": "keep.txt\0.bak", "old_string": "keep", "new_string": "lost"})
    assert edit.exit_code == 1
    assert "NUL character (U+0000)" in edit.output
    assert (tmp_path / "keep.txt").read_text() == "keep\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["keep.txt"]


def test_agents_md_leading_out_of_the_workspace_is_not_sent(scripted_provider, agent, tmp_path):
    secret = tmp_path / "outside.txt"
    secret.write_text("outside secret text\n")
    workspace = tmp_path / "ws"
    workspace.mkdir()
    (workspace / "AGENTS.md").symlink_to(secret)
    scripted_provider.script([answer("hi")])
    agent.session(str(workspace)).send("hello")
    assert "outside secret text" not in json.dumps(request_bodies(scripted_provider))


def test_agent_create_refuses_a_config_path_that_is_no_small_regular_file(tmp_path, scripted_provider):
    good = tmp_path / "good.hcl"
    good.write_text(provider_hcl(scripted_provider.base_url))
    zero = tmp_path / "zero.hcl"
    zero.symlink_to("/dev/zero")
    with pytest.raises(RuntimeError, match=r"not a regular file: a character device"):
        Agent.create(str(zero))
    with pytest.raises(RuntimeError, match=r"the path contains a NUL character \(U\+0000\)"):
        Agent.create(str(good) + "\0.json")


def test_read_and_grep_of_a_large_file_keep_memory_bounded(fresh_python, tmp_path):
    # 64 MiB of short lines: held whole, with its list of lines, it would take far
    # more than the bound below.
    (tmp_path / "small.txt").write_text("warm\n")
    big = tmp_path / "big.txt"
    line = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde\n"
    with open(big, "w") as out:
        out.write(line * (64 * 1024 * 1024 // len(line)))
    config = tmp_path / "agent.hcl"
    config.write_text(provider_hcl("http://127.0.0.1:9"))
    out = fresh_python(
        CHILD_MEMORY
        + textwrap.dedent(f"""
        from rir_uruz import Agent
        session = Agent.create({str(config)!r}).session({str(tmp_path)!r})
        session.read_file("small.txt")  # everything a read needs is in place
        before = reset_peak()
        read = session.tool("read", {{"file_path": "big.txt", "offset": 3, "limit": 2}})
        found = session.tool("grep", {{"pattern": "bcde$", "path": "big.txt"}})
        after = kib("VmHWM")
        print(repr(read.output))
        print(found.output.splitlines()[-1])
        print((after - before) // 1024)
    """)
    )
    shown, summary, grown_mib = out.splitlines()
    assert shown == repr(
        f"     4\t{line[:-1]}\n     5\t{line[:-1]}\n\n"
        f"... ({64 * 1024 * 1024 // len(line) - 5} more lines not shown, use offset/limit to read more)\n"
    )
    assert summary.endswith("(output truncated)")
    assert_memory_below(int(grown_mib), 24)


def test_grep_keeps_memory_bounded_on_a_nul_file_and_one_endless_line(fresh_python, tmp_path):
    # A sparse file of 1 GiB of NUL bytes, one "line" long, and 64 MiB of text
    # with no line end: a search that held a whole line would take their size.
    (tmp_path / "small.txt").write_text("warm\n")
    with open(tmp_path / "zeros.bin", "wb") as out:
        out.truncate(1 << 30)
    with open(tmp_path / "endless.txt", "w") as out:
        out.write("needle at the start " + "x" * (64 << 20))
    config = tmp_path / "agent.hcl"
    config.write_text(provider_hcl("http://127.0.0.1:9"))
    out = fresh_python(
        CHILD_MEMORY
        + textwrap.dedent(f"""
        from rir_uruz import Agent
        session = Agent.create({str(config)!r}).session({str(tmp_path)!r})
        session.tool("grep", {{"pattern": "warm", "path": "small.txt"}})  # all a search needs is in place
        peak = lambda: kib("VmHWM") // 1024
        before = reset_peak() // 1024
        zeros = session.tool("grep", {{"pattern": "x", "path": "zeros.bin"}})
        after_zeros = peak()
        endless = session.tool("grep", {{"pattern": "^needle", "path": "endless.txt"}})
        after_endless = peak()
        print(zeros.output)
        print(endless.output.splitlines()[-1])
        print(after_zeros - before, after_endless - before)
    """)
    )
    zeros, endless, grown = out.splitlines()
    assert zeros == "No matches found for pattern: x"
    assert endless.endswith("(output truncated)")
    zeros_mib, endless_mib = map(int, grown.split())
    assert_memory_below(zeros_mib, 24)
    assert_memory_below(endless_mib, 24)


@pytest.mark.parametrize("cpus", [2, 4, None], ids=["2-cpus", "4-cpus", "all-cpus"])
def test_grep_of_many_small_directories_keeps_within_a_low_descriptor_limit(fresh_python, tmp_path, cpus):
    # Files searched ahead keep their directories open. A large file early in the
    # walk holds the others back while 3,000 directories of one file each follow
    # it: what is open must stay well below a limit of 400 descriptors, however
    # many threads search (the child may use `cpus` of this machine's CPUs) and
    # whichever thread searched a run of files.
    for k in range(3000):
        (tmp_path / f"d{k}").mkdir()
        (tmp_path / f"d{k}" / "f.txt").write_text(f"needle {k}\n")
    big = tmp_path / "big0.txt"
    with open(big, "w") as out:
        out.write(("x" * 63 + "\n") * (4 << 20))
    # The walk goes in the order the directory lists: a name listed early is chosen.
    for n in range(1, 200):
        if os.listdir(tmp_path).index(big.name) < 500:
            break
        big = big.rename(tmp_path / f"big{n}.txt")
    config = tmp_path.parent / f"{tmp_path.name}.hcl"
    config.write_text(provider_hcl("http://127.0.0.1:9"))
    out = fresh_python(
        textwrap.dedent(f"""
        import os, resource
        if {cpus!r}:
            os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:{cpus!r}])
        from rir_uruz import Agent
        session = Agent.create({str(config)!r}).session({str(tmp_path)!r})
        session.tool("grep", {{"pattern": "warm", "path": "d0"}})
        resource.setrlimit(resource.RLIMIT_NOFILE, (400, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        for _ in range(3):
            print(session.grep("needle").splitlines()[-1])
    """)
    )
    assert out.splitlines() == ["3000 match(es) in 3000 file(s)"] * 3


def test_grep_searches_a_long_line_whole_in_bounded_memory(fresh_python, tmp_path):
    # A line of 40 MiB: the word stands past its first 8 MiB, which a search of the
    # line's start alone would miss. An expression whose matches have no bound may
    # match more than one window of the search holds: the answer names the file.
    (tmp_path / "small.txt").write_text("warm\n")
    with open(tmp_path / "long.txt", "w") as out:
        out.write("x" * (40 << 20) + " needle " + "x" * 100 + "\nnext line\n")
    config = tmp_path.parent / f"{tmp_path.name}.hcl"
    config.write_text(provider_hcl("http://127.0.0.1:9"))
    out = fresh_python(
        CHILD_MEMORY
        + textwrap.dedent(f"""
        import json
        from rir_uruz import Agent
        session = Agent.create({str(config)!r}).session({str(tmp_path)!r})
        session.tool("grep", {{"pattern": "warm", "path": "small.txt"}})  # all a search needs is in place
        answers = {{}}
        for pattern in ["needle", "x needle x", "x+ needle", "needle$", "absent", "absent.*", "^x+ needle"]:
            before = reset_peak()
            output = session.tool("grep", {{"pattern": pattern, "path": "long.txt"}}).output
            # Each search may run on another thread, whose allocator keeps what the
            # one before freed: the first shows what one search takes.
            grown = grown if answers else (kib("VmHWM") - before) // 1024
            answers[pattern] = [output[:12], output.splitlines()[-1]]
        print(json.dumps(answers))
        print(grown)
    """)
    )
    answers, grown_mib = out.splitlines()
    found = [">long.txt:1:", "Found 1 matches in 1 files (output truncated)"]
    unsure = [
        "No matches f",
        "Lines longer than 8 MiB are searched in overlapping parts: a match longer than 2 MiB in such a line "
        "may have been missed, in: long.txt",
    ]
    assert json.loads(answers) == {
        "needle": found,
        "x needle x": found,
        "x+ needle": found,
        "needle$": ["No matches f", "No matches found for pattern: needle$"],
        "absent": ["No matches f", "No matches found for pattern: absent"],
        "absent.*": unsure,
        # Its only match spans the line's 40 MiB.
        "^x+ needle": unsure,
    }
    assert_memory_below(int(grown_mib), 24)


def test_read_with_a_limit_of_an_endless_pseudo_file_answers_while_it_goes_on():
    # The page map of a live process reads as zeros as long as the process lives
    # (`sleep` runs without what the sanitize build preloads, whose mappings it
    # would list): a read that counted its lines to the end would wait for it.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    child = subprocess.Popen(["sleep", "300"], env=env)
    try:
        proc = Agent.create(provider_hcl("http://127.0.0.1:9")).session(f"/proc/{child.pid}", permissive=True)
        first = proc.tool("read", {"file_path": "pagemap", "limit": 3})
        assert child.poll() is None
        past = proc.tool("read", {"file_path": "pagemap", "offset": 2, "limit": 3})
        assert child.poll() is None
    finally:
        child.kill()
        child.wait()
    read_to = 16 << 20
    assert (first.exit_code, first.output) == (
        0,
        "     1\t" + "\0" * 2000 + "\n\n... (reading stopped after "
        f"{read_to} bytes; the file goes on, its further lines are not shown or counted)\n",
    )
    assert (past.exit_code, past.output) == (
        1,
        f"Offset 2 exceeds the 1 lines read (reading stopped after {read_to} bytes; the file goes on)",
    )


INSTRUCTIONS = "Indent with tabs.\nNames like Zo\u00eb and \U0001f600 stay as they are.\n"
MARKED = {
    "utf-16 le": codecs.BOM_UTF16_LE + INSTRUCTIONS.encode("utf-16-le"),
    "utf-16 be": codecs.BOM_UTF16_BE + INSTRUCTIONS.encode("utf-16-be"),
    "utf-32 le": codecs.BOM_UTF32_LE + INSTRUCTIONS.encode("utf-32-le"),
    "utf-32 be": codecs.BOM_UTF32_BE + INSTRUCTIONS.encode("utf-32-be"),
    "utf-8": codecs.BOM_UTF8 + INSTRUCTIONS.encode(),
}


@pytest.mark.parametrize("encoded", MARKED.values(), ids=MARKED.keys())
def test_agents_md_with_a_byte_order_mark_reaches_the_model_decoded(scripted_provider, agent, tmp_path, encoded):
    (tmp_path / "AGENTS.md").write_bytes(encoded)
    scripted_provider.script([answer("hi")])
    agent.session(str(tmp_path)).send("hello")
    system = request_bodies(scripted_provider)[-1]["messages"][0]["content"]
    assert "# Project Instructions (AGENTS.md)\n\n" + INSTRUCTIONS.rstrip() in system


def test_agents_md_that_is_not_what_its_mark_says_is_skipped_with_a_warning(scripted_provider, agent, tmp_path, capfd):
    # A lone low surrogate is no UTF-16 text.
    (tmp_path / "AGENTS.md").write_bytes(codecs.BOM_UTF16_LE + b"\x00\xdc" + "rules".encode("utf-16-le"))
    scripted_provider.script([answer("hi")])
    agent.session(str(tmp_path)).send("hello")
    assert "Project Instructions" not in json.dumps(request_bodies(scripted_provider))
    assert "Failed to read AGENTS.md \u2014 skipping" in capfd.readouterr().err
