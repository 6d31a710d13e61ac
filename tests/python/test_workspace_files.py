"""The file tools as the model drives them and as a host calls them: special files
refused at once, paths with a NUL refused, AGENTS.md read inside the workspace,
large files read in bounded memory, configuration files refused when they are no
small regular file."""

import json
import os
import textwrap

import pytest

from provider_agent import agent, answer, provider_hcl, request_bodies, session  # noqa: F401
from rir_uruz import Agent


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
        textwrap.dedent(f"""
        import resource
        from rir_uruz import Agent
        session = Agent.create({str(config)!r}).session({str(tmp_path)!r})
        session.read_file("small.txt")  # everything a read needs is in place
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        read = session.tool("read", {{"file_path": "big.txt", "offset": 3, "limit": 2}})
        found = session.tool("grep", {{"pattern": "bcde$", "path": "big.txt"}})
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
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
    assert int(grown_mib) < 24
