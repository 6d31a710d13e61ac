import inspect
import json
import os
import shutil
import subprocess
import sys
import textwrap
import time

import pytest

import rir_uruz
from provider_agent import answer, provider_hcl, tool_call

# The module's classes in their registration order (those present so far).
REGISTERED = [
    "Agent",
    "Session",
    "AgentResult",
    "AgentEvent",
    "ToolResult",
    "BtwResult",
    "EventStream",
    "SkillInfo",
    "FileMemoryStore",
    "FileSessionStore",
    "MemorySessionStore",
    "DefaultSecurityProvider",
    "DefaultParserOcrConfig",
    "DefaultParserConfig",
    "DocumentParserRegistry",
    "SkillPlugin",
    "StdioTransport",
    "HttpTransport",
    "WebSocketTransport",
    "UnixSocketTransport",
    "SessionOptions",
    "SessionQueueConfig",
    "SearchConfig",
    "SearchEngineConfig",
    "SearchHealthConfig",
    "EventType",
    "TeamConfig",
    "TeamTask",
    "TeamRunResult",
    "TeamTaskBoard",
    "Team",
    "TeamRunner",
]


def test_module_registers_its_classes_in_order_with_its_doc():
    classes = [name for name, value in vars(rir_uruz).items() if isinstance(value, type)]
    assert classes == REGISTERED
    assert rir_uruz.__doc__ == "RIR Uruz - Native AI coding agent library for Python."
    assert "BlockingRecv" not in dir(rir_uruz)


@pytest.mark.parametrize("name", REGISTERED)
def test_every_class_is_a_plain_class_of_the_module(name):
    cls = getattr(rir_uruz, name)
    assert cls.__bases__ == (object,)
    assert cls.__module__ == "rir_uruz"
    assert cls.__name__ == name


def test_importing_starts_no_thread(fresh_python):
    out = fresh_python(
        "import os, json\n"
        "before = sorted(os.listdir('/proc/self/task'))\n"
        "import rir_uruz\n"
        "after = sorted(os.listdir('/proc/self/task'))\n"
        "names = [open(f'/proc/self/task/{t}/comm').read().strip() for t in after]\n"
        "print(json.dumps([before, after, names]))\n"
    )
    before, after, names = json.loads(out)
    assert before == after
    assert "rir-uruz-worker" not in names


def gone(pid):
    """Whether `pid` has ended (a zombie waiting for an init that does not reap counts)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def test_running_commands_end_with_the_interpreter(scripted_provider, tmp_path):
    # A model-driven command (a shell and a background child in its group) is still
    # running when the interpreter exits from under the prompt.
    pids = tmp_path / "pids"
    command = f"sleep 300 & echo $! > {pids}.tmp; echo $$ >> {pids}.tmp; mv {pids}.tmp {pids}; wait"
    scripted_provider.script([tool_call("bash", {"command": command}), answer("done"), answer("done")])
    child = subprocess.run(
        [
            sys.executable,
            "-c",
            textwrap.dedent(f"""
            import os, threading, time
            from rir_uruz import Agent
            session = Agent.create({provider_hcl(scripted_provider.base_url)!r}).session({str(tmp_path)!r},
                                                                                    permissive=True)
            threading.Thread(target=session.send, args=("run it",), daemon=True).start()
            while not os.path.exists({str(pids)!r}):
                time.sleep(0.02)
            """),
        ],
        capture_output=True,
        text=True,
        timeout=60,
        env=dict(os.environ),
    )
    assert child.returncode == 0, child.stderr
    started = [int(line) for line in pids.read_text().split()]
    assert len(started) == 2
    deadline = time.monotonic() + 10
    while not all(gone(pid) for pid in started) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert [pid for pid in started if not gone(pid)] == []


def test_only_the_initialisation_entry_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.run([nm, "-D", "--defined-only", rir_uruz.__file__], capture_output=True, text=True, check=True)
    symbols = [line.split()[-1] for line in out.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit_rir_uruz"]


@pytest.mark.parametrize(
    "cls, signature",
    [
        ("FileMemoryStore", "(dir)"),
        ("FileSessionStore", "(dir)"),
        ("MemorySessionStore", "()"),
        ("DefaultSecurityProvider", "()"),
        ("DefaultParserOcrConfig", "()"),
        ("DefaultParserConfig", "()"),
        ("DocumentParserRegistry", "(default_parser_config=None, empty=False)"),
        ("SkillPlugin", "(name, skills=None)"),
        ("StdioTransport", "(program, args)"),
        ("HttpTransport", "(url, auth_token=None)"),
        ("WebSocketTransport", "(url, auth_token=None)"),
        ("UnixSocketTransport", "(path)"),
        ("SessionOptions", "()"),
        ("SessionQueueConfig", "()"),
        ("SearchConfig", "(timeout=10, health=None)"),
        ("SearchEngineConfig", "(enabled=True, weight=1.0, timeout=None)"),
        ("SearchHealthConfig", "(max_failures=3, suspend_seconds=60)"),
    ],
)
def test_constructors_carry_their_text_signature(cls, signature):
    target = getattr(rir_uruz, cls)
    assert target.__text_signature__ == signature
    assert str(inspect.signature(target)) == signature
    # The signature is not repeated in the visible doc.
    assert not (target.__doc__ or "").startswith(cls + "(")


@pytest.mark.parametrize("cls", ["AgentResult", "ToolResult", "BtwResult", "SkillInfo"])
def test_result_classes_cannot_be_instantiated(cls):
    with pytest.raises(TypeError, match=f"cannot create 'rir_uruz.{cls}' instances"):
        getattr(rir_uruz, cls)()


def test_result_class_docs():
    assert rir_uruz.AgentResult.__doc__ == "Result of a non-streaming agent execution."
    assert rir_uruz.ToolResult.__doc__ == "Result of a direct tool execution (no LLM)."
    assert rir_uruz.BtwResult.__doc__ == (
        "Result of a `/btw` ephemeral side question.\n\nThe answer is never added to conversation history."
    )
    assert rir_uruz.SkillInfo.__doc__ == "Metadata about a built-in skill."


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: rir_uruz.FileSessionStore(), "FileSessionStore() missing 1 required argument: 'dir'"),
        (
            lambda: rir_uruz.FileSessionStore("a", "b"),
            "FileSessionStore() takes 1 positional argument but 2 were given",
        ),
        (lambda: rir_uruz.FileSessionStore(path="a"), "FileSessionStore() got an unexpected keyword argument 'path'"),
        (lambda: rir_uruz.FileSessionStore("a", dir="b"), "FileSessionStore() got multiple values for argument 'dir'"),
        (lambda: rir_uruz.StdioTransport(), "StdioTransport() missing 2 required arguments: 'program', 'args'"),
        (lambda: rir_uruz.MemorySessionStore(1), "MemorySessionStore() takes 0 positional arguments but 1 was given"),
    ],
)
def test_argument_mismatches_raise_type_errors(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


@pytest.mark.parametrize("name", REGISTERED)
def test_every_method_has_a_signature_inspect_can_read(name):
    cls = getattr(rir_uruz, name)
    for attr, value in vars(cls).items():
        if attr.startswith("_") or not callable(value) or isinstance(value, type):
            continue
        method = getattr(cls, attr)
        assert method.__text_signature__ is not None, attr
        inspect.signature(method)
        assert method.__doc__, attr
