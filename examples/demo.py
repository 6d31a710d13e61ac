"""The demo: an agent finds and fixes the failing test of a small sample project.

It copies examples/sample_project to a fresh directory, opens an Agent from
examples/agent.hcl and a Session on the copy, streams one prompt and prints the
events as they come: tool calls, their results, the model's text, and a progress
line after every turn. It ends with the final answer and the token usage, then
runs the copy's tests itself; the exit status is 0 only when they pass.

With OPENAI_API_KEY set the prompt goes to that provider (OPENAI_BASE_URL and
URUZ_DEMO_MODEL choose another endpoint or model). Without it, or with
--scripted, the demo starts the bundled scripted provider server on 127.0.0.1,
whose transcript drives the same tools (bash, read, edit) against the copy.

    python3 examples/demo.py [--scripted] [--keep DIR]
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SAMPLE = os.path.join(HERE, "sample_project")
CONFIG = os.path.join(HERE, "agent.hcl")
TEST_COMMAND = [sys.executable, "-m", "unittest", "-q", "test_textstats"]

PROMPT = (
    "The unit tests of this project fail. Find why the test fails, fix the code "
    "(not the test), and run the test to show that it passes. The tests run with: "
    "python3 -m unittest -q test_textstats"
)


def scripted_transcript() -> list[dict]:
    """What the scripted provider answers, turn by turn: the steps a model would take."""
    test = "python3 -m unittest -q test_textstats"

    def call(n: int, name: str, arguments: dict, text: str) -> dict:
        usage = {"prompt_tokens": 900 + 250 * n, "completion_tokens": 40 + 5 * n}
        return {
            "openai": {
                "text": text,
                "tool_calls": [{"id": f"call_{n}", "name": name, "arguments": arguments}],
                "usage": usage,
            }
        }

    answer = (
        "The test failed because `word_count` and `average_word_length` split the text on single "
        'spaces only (`text.split(" ")`), so a newline or a tab did not separate two words: '
        '"one two\\nthree\\tfour" counted as 2 words. Both now use `text.split()`, which splits on '
        "any run of whitespace, and all three tests pass."
    )
    return [
        call(1, "bash", {"command": test}, "I'll run the tests first to see the failure."),
        call(2, "read", {"file_path": "textstats.py"}, "The test with newlines and tabs fails. Let me read the code."),
        call(
            3,
            "edit",
            {
                "file_path": "textstats.py",
                "old_string": 'text.split(" ")',
                "new_string": "text.split()",
                "replace_all": True,
            },
            "Both functions split on single spaces only; splitting on any whitespace fixes them.",
        ),
        call(4, "bash", {"command": test}, "Now the tests again."),
        {
            "openai": {
                "text": answer,
                "text_pieces": [answer[i : i + 24] for i in range(0, len(answer), 24)],
                "usage": {"prompt_tokens": 2400, "completion_tokens": 90},
            }
        },
    ]


def scripted_config(base_url: str) -> str:
    return textwrap.dedent(f"""
        default_model = "openai/scripted-model"
        max_tool_rounds = 20
        providers {{
          name = "openai"
          api_key = "scripted"
          base_url = "{base_url}/v1"
          models {{
            id = "scripted-model"
          }}
        }}
    """)


def start_scripted_provider():
    sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
    from scripted_provider import ThreadedProvider

    return ThreadedProvider(scripted_transcript())


def open_agent(rir_uruz, force_scripted: bool):
    """The agent and, in scripted mode, the provider server behind it."""
    if not force_scripted:
        try:
            return rir_uruz.Agent.create(CONFIG), None
        except RuntimeError as error:
            if "valid API key" not in str(error):
                raise
    provider = start_scripted_provider()
    why = "--scripted given" if force_scripted else "no OPENAI_API_KEY in the environment"
    print(f"Running against the bundled scripted provider on {provider.base_url} ({why}).", flush=True)
    return rir_uruz.Agent.create(scripted_config(provider.base_url)), provider


def short(text: str | None, lines: int = 8) -> str:
    body = (text or "").rstrip("\n").splitlines()
    shown = body[:lines]
    if len(body) > lines:
        shown.append(f"… ({len(body) - lines} more lines)")
    return "\n".join("      " + line for line in shown)


def show_events(stream) -> tuple[str, int, int]:
    """Prints the events of a streamed run; returns the final text, turns and total tokens.

    A turn's tool calls run after its model call has ended (after its turn_end), so the
    progress line of a turn comes when the next turn starts, or when the run ends."""
    started = time.monotonic()
    turn = tools_in_turn = tool_calls = 0
    turn_tokens = total_tokens = 0
    final_text = ""
    tool_input: dict[str, str] = {}
    in_text = False

    def end_text() -> None:
        nonlocal in_text
        if in_text:
            print(flush=True)
            in_text = False

    def progress() -> None:
        if turn:
            print(
                f"[turn {turn} · {tools_in_turn} tool call(s) · {turn_tokens:,} tokens this turn, "
                f"{total_tokens:,} in all · {time.monotonic() - started:.1f} s]",
                flush=True,
            )

    for event in stream:
        kind = event.event_type
        if kind == "turn_start":
            end_text()
            progress()
            turn = event.turn or turn + 1
            tools_in_turn = turn_tokens = 0
        elif kind == "text_delta":
            if not in_text:
                print("  ", end="")
                in_text = True
            print(event.text or "", end="", flush=True)
        elif kind == "tool_start":
            end_text()
            tool_input[event.tool_id or ""] = ""
        elif kind == "tool_input_delta":
            key = next(reversed(tool_input), "")
            tool_input[key] = tool_input.get(key, "") + (event.text or "")
        elif kind == "tool_end":
            end_text()
            tools_in_turn += 1
            tool_calls += 1
            status = "ok" if event.exit_code in (None, 0) else f"exit {event.exit_code}"
            print(f"  → {event.tool_name} {tool_input.get(event.tool_id or '', '')}  [{status}]")
            print(short(event.tool_output), flush=True)
        elif kind == "turn_end":
            turn_tokens = event.total_tokens or 0
            total_tokens += turn_tokens
        elif kind == "end":
            end_text()
            final_text = event.text or ""
            total_tokens = event.total_tokens or total_tokens
            progress()
        elif kind == "error":
            end_text()
            raise RuntimeError(f"the run failed: {event.error}")
    return final_text, turn, total_tokens


def run_tests(workspace: str) -> bool:
    result = subprocess.run(TEST_COMMAND, cwd=workspace, capture_output=True, text=True, timeout=120)
    print(short(result.stderr.strip() or result.stdout.strip(), 4))
    return result.returncode == 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scripted", action="store_true", help="use the bundled scripted provider")
    parser.add_argument("--keep", metavar="DIR", help="copy the sample project to DIR and keep it")
    args = parser.parse_args()

    import rir_uruz

    agent, provider = open_agent(rir_uruz, args.scripted)
    scratch = None
    if args.keep:
        workspace = os.path.abspath(args.keep)
        shutil.rmtree(workspace, ignore_errors=True)
    else:
        scratch = tempfile.mkdtemp(prefix="uruz-demo-")
        workspace = os.path.join(scratch, "sample_project")
    shutil.copytree(SAMPLE, workspace, ignore=shutil.ignore_patterns("__pycache__"))
    try:
        model = None if provider else os.environ.get("URUZ_DEMO_MODEL")
        session = agent.session(workspace, model=model, permissive=True)
        print(f"Session {session.session_id} on a fresh copy at {workspace}")
        print(f"Prompt: {PROMPT}\n", flush=True)

        final_text, turns, total_tokens = show_events(session.stream(PROMPT))

        print("\nFinal answer:")
        print(textwrap.indent(textwrap.fill(final_text, 100, replace_whitespace=False), "  "))
        print(f"\nToken usage: {total_tokens:,} tokens in {turns} turn(s).")
        print("\nThe project's tests in the copy, run by the demo:")
        passed = run_tests(workspace)
        print("Tests pass." if passed else "Tests still fail.")
        return 0 if passed else 1
    finally:
        if provider:
            provider.close()
        if scratch:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
