"""Every code block of README.md, run as written.

The Python blocks run one after another in one fresh interpreter, as a reader would
type them, in a temporary directory laid out as the README says: the example
configuration at examples/agent.hcl, the example hook server at
examples/hook_server.py and a copy of the sample project at ./project,
in a git repository (as the repository's root is). OPENAI_API_KEY and
OPENAI_BASE_URL, which the example configuration reads, point it at the scripted
provider: during a block it answers the prompts of the block that SCRIPTS names with
their replies, and every other request with a plain answer.

A block that needs a server says so in an HTML comment on the line before it, and
the test starts that server:

    <!-- readme test: mcp-http http://127.0.0.1:8000/mcp -->
        an MCP server over HTTP (tests/support), whose address stands in for that URL
    <!-- readme test: file words_server.py -->
        none: the block is a file the reader saves, written there and not run

An HCL block is a whole configuration (it sets default_model) or a part of one,
added to examples/agent.hcl; either must make an Agent. The shell lines of the
README (its indented blocks) build, install or run the whole suite and are not run
here.

Run as a program (`test_readme.py PLAN`), this file is the interpreter that runs
the blocks."""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import traceback

from provider_agent import answer, make_agent, request_bodies, tool_call

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SUPPORT = os.path.join(ROOT, "tests", "support")
README = os.path.join(ROOT, "README.md")

FENCE = re.compile(r"^```(\w+)\s*$")
MARKER = re.compile(r"^<!-- readme test: (\S+) (\S+) -->$")

# What the model answers to the prompts of a block, and what the block then shows:
# texts it prints (`printed`) and texts that reach the model during it (`sent`). A
# block that prompts nothing is named by another text of its own.
LEAD = "You are the lead agent"
REVIEW = "Review the following completed task"
# The plan agent's session: reads and searches are allowed, edits denied, and a
# patch allowed by no rule; a hook blocks reading the tests.
REFUSED_CALLS = [
    {"id": "call-read", "name": "read", "arguments": {"file_path": "test_textstats.py"}},
    {
        "id": "call-edit",
        "name": "edit",
        "arguments": {"file_path": "textstats.py", "old_string": "a", "new_string": "b"},
    },
    {"id": "call-patch", "name": "patch", "arguments": {"file_path": "textstats.py", "diff": "@@ -1 +1 @@\n-a\n+b\n"}},
    {"id": "call-grep", "name": "grep", "arguments": {"pattern": "def word_count"}},
]
SCRIPTS = [
    {
        "prompt": "Which function did it change?",
        "replies": [answer("It changed word_count")],
        "printed": ["It changed word_count"],
    },
    {
        "prompt": "How many lines has textstats.py?",
        "replies": [tool_call("bash", {"command": "wc -l textstats.py"}, "call-wc"), answer("14 lines")],
        "printed": [
            "['start', 'turn_start', 'tool_start', 'tool_input_delta', 'tool_input_delta', 'turn_end', "
            "'tool_output_delta', 'tool_end', 'turn_start', 'text_delta', 'turn_end', 'end']"
        ],
    },
    {
        "prompt": "Rewrite textstats.py in Rust",
        "replies": [answer("never seen", delay_ms=10_000)],
        "printed": ["last: turn_start"],
    },
    {
        "prompt": "Make the failing test pass",
        "replies": [{"openai": {"tool_calls": REFUSED_CALLS}}, answer("I may not change anything")],
        "printed": [
            "denied read Tool 'read' blocked by hook: the tests stay as they are",
            "denied edit Blocked by deny rule in permission policy",
            "ended edit 1 Permission denied: ",
            "ended patch 1 Tool 'patch' requires confirmation but no HITL confirmation manager is configured.",
            "ended grep 0 >textstats.py:4: def word_count(text):",
            "['read', 'edit', 'patch', 'grep']",
        ],
        "sent": ["Tool 'read' blocked by hook: the tests stay as they are"],
    },
    {
        "prompt": '"offset": 3',
        "replies": [],
        "printed": [
            "     4\tdef word_count(text):",
            ">textstats.py:9: def average_word_length(text):",
            "file_path parameter is required",
        ],
    },
    {
        "prompt": "Read textstats.py again",
        "replies": [tool_call("read", {"file_path": "textstats.py"}, "call-again"), answer("I cannot read it")],
        "printed": ["Tool 'read' requires confirmation but no HITL confirmation manager is configured."],
    },
    {
        "prompt": "mcp works",
        "replies": [],
        "printed": ["MCP WORKS"],
    },
    {
        "prompt": "no database here",
        "replies": [],
        "printed": ["MCP server process exited (exit code 1)"],
    },
    {
        "prompt": "Refactor the whole code base",
        # Slower than the block's two seconds to its cancel().
        "replies": [answer("never seen", delay_ms=10_000)],
        "printed": ["Agent execution failed: Operation cancelled by user"],
    },
    {
        "prompt": "Which files does the project have?",
        "replies": [tool_call("ls", {"path": "."}), answer("textstats.py and its test")],
        "printed": ["textstats.py and its test"],
        "sent": ["done by the host"],
    },
    {
        "prompt": "Add a --verbose flag and document it",
        "replies": [
            answer(json.dumps({"tasks": ["Add a --verbose flag", "Document the --verbose flag"]}), when=LEAD),
            answer("APPROVED: the flag is there", when=REVIEW),
            answer("APPROVED: the flag is documented", when=REVIEW),
        ],
        "printed": ["Team run complete. Done: 2, Rejected: 0", "TeamRunResult(done=2, rejected=0"],
    },
]
PLAIN_ANSWERS = 30


def readme_blocks() -> list[dict]:
    """The fenced blocks of the README: language, first line number, code, marker."""
    with open(README, encoding="utf-8") as f:
        lines = f.read().split("\n")
    blocks = []
    i = 0
    while i < len(lines):
        fence = FENCE.match(lines[i])
        if not fence:
            i += 1
            continue
        end = lines.index("```", i + 1)
        before = lines[i - 1] if i > 0 else ""
        marker = MARKER.match(before)
        blocks.append(
            {
                "language": fence.group(1),
                "line": i + 2,
                "code": "\n".join(lines[i + 1 : end]) + "\n",
                "server": list(marker.groups()) if marker else None,
            }
        )
        i = end + 1
    return blocks


def lay_out(directory: str) -> None:
    """The directory the README's blocks assume they run in."""
    os.makedirs(os.path.join(directory, "examples"))
    for name in ("agent.hcl", "hook_server.py"):
        shutil.copy(os.path.join(ROOT, "examples", name), os.path.join(directory, "examples"))
    shutil.copytree(os.path.join(ROOT, "examples", "sample_project"), os.path.join(directory, "project"))
    subprocess.run(["git", "init", "-q", directory], check=True)


def test_readme_blocks_run_as_written(tmp_path):
    blocks = readme_blocks()
    python = [b["code"] for b in blocks if b["language"] == "python"]
    assert python and any(b["language"] == "hcl" for b in blocks)
    for script in SCRIPTS:
        assert any(script["prompt"] in code for code in python), f"no README block sends {script['prompt']!r}"
    lay_out(str(tmp_path))
    plan = tmp_path / "plan.json"
    plan.write_text(json.dumps({"blocks": blocks, "scripts": SCRIPTS}))
    result = subprocess.run(
        [sys.executable, os.path.abspath(__file__), str(plan)],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=110,
        env=dict(os.environ),
    )
    assert result.returncode == 0, f"{result.stdout[-4000:]}\n{result.stderr[-8000:]}"
    # No block lost a part of its session ("rir-uruz: failed to create EKT executor: ...").
    assert "rir-uruz: " not in result.stderr
    for script in SCRIPTS:
        for text in script.get("printed", []):
            assert text in result.stdout


TOOL_TABLE = "| Tool | Required arguments | Optional arguments |"


def readme_tool_table() -> dict[str, tuple[set, set]]:
    """The README's table of the built-in tools: each one's required and optional
    arguments, the names in backticks of its cells."""
    with open(README, encoding="utf-8") as f:
        lines = f.read().split("\n")
    start = lines.index(TOOL_TABLE) + 2
    table = {}
    for line in lines[start:]:
        if not line.startswith("|"):
            break
        tool, required, optional = (re.findall(r"`([\w-]+)`", cell) for cell in line.strip("|").split("|"))
        table[tool[0]] = (set(required), set(optional))
    return table


def test_the_readme_gives_each_built_in_tool_the_arguments_of_its_schema(scripted_provider, tmp_path):
    session = make_agent(scripted_provider).session(str(tmp_path), permissive=True)
    scripted_provider.script([answer("done")])
    session.send("hi")
    (body,) = request_bodies(scripted_provider)
    schemas = {t["function"]["name"]: t["function"]["parameters"] for t in body["tools"]}
    table = readme_tool_table()
    assert set(table) == set(schemas)
    for name, schema in schemas.items():
        required = set(schema.get("required", []))
        assert table[name] == (required, set(schema["properties"]) - required), name


# ---- the interpreter that runs the blocks ----


class Servers:
    """The servers the blocks' markers ask for, started in the working directory."""

    def __init__(self):
        self.processes = []

    def start(self, kind: str, argument: str) -> dict[str, str]:
        """Starts the server; gives the texts of the block to put its address for."""
        if kind == "mcp-http":
            port_file = os.path.abspath("mcp-http.port")
            server = os.path.join(SUPPORT, "mcp_http_server.py")
            self.processes.append(subprocess.Popen([sys.executable, server, "streamable-http", port_file]))
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                if os.path.exists(port_file):
                    port = int(open(port_file).read())
                    try:
                        socket.create_connection(("127.0.0.1", port), timeout=1).close()
                        return {argument: f"http://127.0.0.1:{port}/mcp"}
                    except OSError:
                        pass
                time.sleep(0.05)
            raise RuntimeError("the MCP server over HTTP did not start")
        raise ValueError(f"unknown server kind {kind!r} in a README marker")

    def stop(self):
        for process in self.processes:
            process.kill()
            process.wait()


def run_block(block: dict, namespace: dict, provider, scripts: list[dict], servers: Servers) -> None:
    import rir_uruz

    code = block["code"]
    if block["server"] and block["server"][0] == "file":
        with open(block["server"][1], "w", encoding="utf-8") as f:
            f.write(code)
        return
    if block["server"]:
        for written, actual in servers.start(*block["server"]).items():
            code = code.replace(written, actual)
    mine = [s for s in scripts if s["prompt"] in code]
    provider.call(provider.provider.reset)
    # A reply goes to a request of its own prompt (or of the text it names).
    replies = [{"when": s["prompt"], **r} for s in mine for r in s["replies"]]
    provider.script(replies + [answer("Done.")] * PLAIN_ANSWERS)
    print(f"--- README.md:{block['line']} ({block['language']})", flush=True)
    if block["language"] == "python":
        # Line numbers of the README in tracebacks.
        exec(compile("\n" * (block["line"] - 1) + code, README, "exec"), namespace)
    elif block["language"] == "hcl":
        with open(os.path.join("examples", "agent.hcl"), encoding="utf-8") as f:
            base = f.read()
        whole = re.search(r"^default_model\s*=", code, re.M) is not None
        rir_uruz.Agent.create(code if whole else base + "\n" + code)
    bodies = "\n".join(r["body"] for r in provider.requests())
    for s in mine:
        for text in s.get("sent", []):
            assert json.dumps(text)[1:-1] in bodies, f"{text!r} did not reach the model"


def main(plan_path: str) -> int:
    with open(plan_path, encoding="utf-8") as f:
        plan = json.load(f)
    sys.path.insert(0, SUPPORT)
    from scripted_provider import ThreadedProvider

    provider = ThreadedProvider()
    os.environ["OPENAI_API_KEY"] = "scripted"
    os.environ["OPENAI_BASE_URL"] = provider.base_url + "/v1"
    namespace = {"__name__": "__main__"}
    servers = Servers()
    try:
        for block in plan["blocks"]:
            run_block(block, namespace, provider, plan["scripts"], servers)
    except BaseException:
        traceback.print_exc()
        return 1
    finally:
        servers.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
