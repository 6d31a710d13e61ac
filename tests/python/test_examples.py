"""The examples a newcomer runs without a provider key: the README's command that
serves the five-minute examples from the bundled scripted provider, and the example
EKT hook server."""

import os
import re
import shlex
import socket
import subprocess
import sys

import rir_uruz
from provider_agent import answer, make_agent, request_bodies, tool_call

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
README = os.path.join(ROOT, "README.md")
HOOK_SERVER = os.path.join(ROOT, "examples", "hook_server.py")


def readme_line(pattern: str) -> str:
    """The first text in backquotes of the README that matches `pattern`."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    found = re.search(r"`(" + pattern + r"[^`]*)`", text)
    assert found, f"the README has no command matching {pattern!r}"
    return found.group(1)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_the_readme_command_serves_the_examples_without_a_key(tmp_path):
    command = shlex.split(readme_line("python3 tests/support/scripted_provider.py").rstrip(" &"))
    exports = dict(word.split("=", 1) for word in shlex.split(readme_line("export OPENAI_API_KEY="))[1:] if "=" in word)
    port = str(free_port())
    command[command.index("--port") + 1] = port
    server = subprocess.Popen(
        [sys.executable, *command[1:]], cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    try:
        assert server.stdout.readline().strip() == port, server.stderr.read()
        answer_text = command[command.index("--answer") + 1]
        env = {**os.environ, **exports, "OPENAI_BASE_URL": exports["OPENAI_BASE_URL"].replace("8765", port)}
        # The README's first block, in a child interpreter with the README's environment.
        script = (
            "import rir_uruz\n"
            "agent = rir_uruz.Agent.create('examples/agent.hcl')\n"
            f"session = agent.session({str(tmp_path)!r}, permissive=True)\n"
            "result = session.send('What does this project do?')\n"
            "print(result.text)\n"
            "for event in session.stream('Run the tests and fix what fails'):\n"
            "    pass\n"
        )
        run = subprocess.run(
            [sys.executable, "-c", script], cwd=ROOT, env=env, capture_output=True, text=True, timeout=60
        )
        assert run.returncode == 0, run.stderr
        assert run.stdout.strip() == answer_text
    finally:
        server.kill()
        server.wait()


def test_the_example_hook_server_blocks_deleting_commands_and_allows_the_rest(scripted_provider, tmp_path):
    (tmp_path / "keep.txt").write_text("kept")
    scripted_provider.script(
        [
            tool_call("bash", {"command": "rm keep.txt"}, "call-rm"),
            tool_call("bash", {"command": "echo hi > made.txt"}, "call-echo"),
            answer("done"),
        ]
    )
    options = rir_uruz.SessionOptions()
    options.ekt_transport = rir_uruz.StdioTransport(sys.executable, [HOOK_SERVER])
    session = make_agent(scripted_provider).session(str(tmp_path), options, permissive=True)
    events = list(session.stream("tidy up"))
    assert (tmp_path / "keep.txt").read_text() == "kept"
    assert (tmp_path / "made.txt").read_text() == "hi\n"
    kinds = [e.event_type for e in events]
    assert rir_uruz.EventType.PERMISSION_DENIED in kinds
    assert [e.exit_code for e in events if e.event_type == rir_uruz.EventType.TOOL_END] == [0]
    # The model is told why its call did not run.
    results = [m for m in request_bodies(scripted_provider)[-1]["messages"] if m["role"] == "tool"]
    assert "does not let the agent delete files" in results[0]["content"]
