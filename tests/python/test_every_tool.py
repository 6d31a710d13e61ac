"""Every tool a session offers, called twice through `session.tool` and once by the
model, in one process: the whole path of each call, its release included, runs in
the interpreter that holds the session (under the sanitizers too). Each tool gets a
workspace of its own, a web page on 127.0.0.1, the scripted provider for the model
and the runs that tools start, and an MCP server written with the official SDK."""

import os
import subprocess
import sys
from collections.abc import Callable
from dataclasses import dataclass, field

import pytest

from provider_agent import answer, make_agent, request_bodies, tool_call
from rir_uruz import SessionOptions

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support")
sys.path.insert(0, SUPPORT)
from local_server import ThreadedServer  # noqa: E402
from web_server import WebServer  # noqa: E402

MCP_SERVER = os.path.join(SUPPORT, "mcp_stdio_server.py")
PAGE = "<html><head><title>T</title></head><body><h1>Title</h1><p>Body <b>text</b></p></body></html>"
AGENTIC_PARSE = (
    "# Agentic Parse: `{ws}/note.txt`\n\n- **Strategy**: `narrative`\n"
    "- **Default Parser**: `enabled=true, max_file_size_mb=50, ocr=unset`\n"
    "- **Blocks**: 1 (non-empty: 1)\n- **Lines**: 2\n- **Words**: 2\n\n"
    "## Structural Summary\n\n### Raw Content\n\n> alpha\n> beta\n\n"
)


@dataclass
class Case:
    # The arguments of the k-th call (0 and 1 direct, 2 by the model).
    args: Callable[[int], dict]
    # The output of the k-th call, given the workspace and the page's address.
    output: Callable[[str, str, int], str]
    exit_code: int = 0
    # The answers of the runs the k-th call starts, for the scripted provider.
    children: Callable[[int], list] = field(default=lambda k: [])
    # What the workspace holds once the three calls are done: {path: text}.
    after: dict = field(default_factory=dict)


def explore(k, job):
    return {"agent": "explore", "description": f"job {job}", "prompt": f"Job {job} of call {k}"}


CASES = {
    "read": Case(lambda k: {"file_path": "note.txt"}, lambda ws, url, k: "     1\talpha\n     2\tbeta\n"),
    "write": Case(
        lambda k: {"file_path": "out.txt", "content": f"text {k}"},
        lambda ws, url, k: f"Wrote 6 bytes (1 lines) to {ws}/out.txt",
        after={"out.txt": "text 2"},
    ),
    "edit": Case(
        lambda k: {"file_path": "counter.txt", "old_string": f"v{k}", "new_string": f"v{k + 1}"},
        lambda ws, url, k: f"Replaced 1 occurrence(s) in {ws}/counter.txt",
        after={"counter.txt": "v3\n"},
    ),
    "patch": Case(
        lambda k: {"file_path": "counter.txt", "diff": f"@@ -1 +1 @@\n-v{k}\n+v{k + 1}\n"},
        lambda ws, url, k: f"Applied 1 hunk(s) to {ws}/counter.txt",
        after={"counter.txt": "v3\n"},
    ),
    "bash": Case(lambda k: {"command": f"echo call {k}"}, lambda ws, url, k: f"call {k}\n"),
    "grep": Case(
        lambda k: {"pattern": "needle"},
        lambda ws, url, k: ">src/main.py:1: print('needle')\n\n1 match(es) in 1 file(s)",
    ),
    "glob": Case(lambda k: {"pattern": "**/*.py"}, lambda ws, url, k: "src/main.py\n\n1 file(s) found"),
    "ls": Case(
        lambda k: {"path": "src"}, lambda ws, url, k: f"Directory: {ws}/src\n\nfile        16B  main.py\n\n1 entries\n"
    ),
    "web_fetch": Case(
        lambda k: {"url": "{url}", "format": ["text", "markdown", "text"][k]},
        lambda ws, url, k: ["Title\n\nBody text", "# Title\n\nBody **text**", "Title\n\nBody text"][k],
    ),
    # The engines are the real services, never asked from tests: an engine list
    # that names none ends the call before any search.
    "web_search": Case(
        lambda k: {"query": f"query {k}", "engines": "none"},
        lambda ws, url, k: "No valid engines found in: none",
        exit_code=1,
    ),
    "git_worktree": Case(lambda k: {"command": "list"}, lambda ws, url, k: f"Worktrees (1):\n  {ws}  [main]"),
    "batch": Case(
        lambda k: {
            "invocations": [
                {"tool": "read", "args": {"file_path": "note.txt"}},
                {"tool": "bash", "args": {"command": f"echo inner {k}"}},
            ]
        },
        lambda ws, url, k: f"--- [1: read] ---\n     1\talpha\n     2\tbeta\n\n--- [2: bash] ---\ninner {k}\n\n",
    ),
    "agentic_search": Case(
        lambda k: {"query": "needle"},
        lambda ws, url, k: (
            f'Found 1 file(s) matching "needle"\n\n\u2500\u2500\u2500 {ws}/src/main.py (code, relevance: 1.20) '
            "\u2500\u2500\u2500\n\u25b6 L1: print('needle')\n\n"
        ),
    ),
    "agentic_parse": Case(lambda k: {"path": "note.txt"}, lambda ws, url, k: AGENTIC_PARSE.format(ws=ws)),
    "task": Case(
        lambda k: explore(k, "one"), lambda ws, url, k: f"child {k}", children=lambda k: [answer(f"child {k}")]
    ),
    "parallel_task": Case(
        lambda k: {"tasks": [explore(k, "one"), explore(k, "two")]},
        lambda ws, url, k: (
            f"Executed 2 tasks in parallel:\n\n--- Task 1 (explore) [OK] ---\nfirst {k}\n\n"
            f"--- Task 2 (explore) [OK] ---\nsecond {k}\n\n"
        ),
        # The two children ask at once: each answer goes to the request that names its job.
        children=lambda k: [
            answer(f"first {k}", when=f"Job one of call {k}"),
            answer(f"second {k}", when=f"Job two of call {k}"),
        ],
    ),
    "run_team": Case(
        lambda k: {"goal": f"survey {k}"},
        lambda ws, url, k: (
            f"Team run complete. Done: 1, Rejected: 0, Rounds: 0\n\n[DONE] list the files\n  Result: files {k}\n\n"
        ),
        children=lambda k: [answer('{"tasks": ["list the files"]}'), answer(f"files {k}"), answer("APPROVED: ok")],
    ),
    "Skill": Case(
        lambda k: {"skill_name": "greeter", "prompt": f"greet {k}"},
        lambda ws, url, k: f"hello {k}",
        children=lambda k: [answer(f"hello {k}")],
    ),
    "mcp__sdk__echo": Case(lambda k: {"text": f"echo {k}"}, lambda ws, url, k: f"echo {k}"),
}


@pytest.fixture(scope="module")
def web():
    server = ThreadedServer(WebServer(), "web-pages")
    server.server.routes["/page"] = {"body": PAGE, "content_type": "text/html"}
    yield f"http://127.0.0.1:{server.server.ports[0]}/page"
    server.close()


def offered_session(provider, workspace):
    """A session with everything a session can offer: a skill and an MCP server's tool."""
    options = SessionOptions()
    options.add_instruction("greeter", "Greet whoever asks.")
    session = make_agent(provider).session(str(workspace), options, permissive=True)
    session.add_mcp_server("sdk", command=sys.executable, args=[MCP_SERVER])
    return session


@pytest.fixture
def workspace(tmp_path):
    (tmp_path / "note.txt").write_text("alpha\nbeta\n")
    (tmp_path / "counter.txt").write_text("v0\n")
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "main.py").write_text("print('needle')\n")
    subprocess.run(["git", "init", "-q", "-b", "main", str(tmp_path)], check=True)
    return tmp_path


def test_the_table_holds_every_tool_a_session_offers(scripted_provider, workspace):
    assert sorted(offered_session(scripted_provider, workspace).tool_names()) == sorted(CASES)


def with_url(args, url):
    return {key: url if value == "{url}" else value for key, value in args.items()}


@pytest.mark.parametrize("name", CASES, ids=list(CASES))
def test_each_tool_twice_directly_and_once_by_the_model(scripted_provider, workspace, web, name):
    case = CASES[name]
    session = offered_session(scripted_provider, workspace)
    ws = str(workspace)
    for k in range(2):
        scripted_provider.script(case.children(k))
        result = session.tool(name, with_url(case.args(k), web))
        assert (result.name, result.exit_code) == (name, case.exit_code)
        assert result.output == case.output(ws, web, k)

    scripted_provider.script([tool_call(name, with_url(case.args(2), web), "by-model")] + case.children(2))
    scripted_provider.script([answer("done")])
    assert session.send(f"use {name}").text == "done"
    message = request_bodies(scripted_provider)[-1]["messages"][-1]
    assert (message["role"], message["tool_call_id"]) == ("tool", "by-model")
    assert message["content"] == case.output(ws, web, 2)
    for path, text in case.after.items():
        assert (workspace / path).read_text() == text
