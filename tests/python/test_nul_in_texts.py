"""A NUL (U+0000) in a text that becomes a path, a program, an argument or an
environment entry is refused, never cut: the system would take it for the text's
end and act on a shorter one. Names are compared whole, and texts quoted in
messages are kept whole."""

import json
import os
import sys

import pytest

from provider_agent import agent, answer, make_agent, request_bodies, tool_call  # noqa: F401
from rir_uruz import MemorySessionStore, Orchestrator, SessionOptions, SessionQueueConfig, TeamRunner

HERE = os.path.dirname(__file__)
SUPPORT = os.path.join(HERE, "..", "support")

# Each case runs in a child interpreter (a cut text could crash it); `ws` and `d`
# are existing directories, `agent` an agent, `s` a session on `ws`.
PRELUDE = f"""
import sys
sys.path[:0] = [{HERE!r}, {SUPPORT!r}]
import rir_uruz
from rir_uruz import *
from provider_agent import provider_hcl
import tempfile
ws = tempfile.mkdtemp()
d = tempfile.mkdtemp()
agent = Agent.create(provider_hcl("http://127.0.0.1:9/v1"))
s = agent.session(ws, permissive=True)
py = {sys.executable!r}
"""

# (argument named in the error, the call)
CASES = [
    ("workspace", 'agent.session(ws + "\\0junk")'),
    ("workspace", 'agent.session(ws + "\\0junk", permissive=True)'),
    ("skill_dirs", 'agent.session(ws, skill_dirs=[d + "\\0x"])'),
    ("agent_dirs", 'agent.session(ws, agent_dirs=[d, d + "\\0x"])'),
    ("workspace", 'agent.session_for_agent(ws + "\\0junk", "general")'),
    ("agent_dirs", 'agent.session_for_agent(ws, "general", agent_dirs=[d + "\\0x"])'),
    ("dir", 'FileSessionStore(d + "\\0x")'),
    ("dir", 'FileMemoryStore(d + "\\0x")'),
    ("dir", 'store = FileSessionStore(d); store.dir = d + "\\0x"'),
    ("value", 'o = SessionOptions(); o.skill_dirs = [d + "\\0x"]'),
    ("value", 'o = SessionOptions(); o.agent_dirs = [d + "\\0x"]'),
    ("path", 's.register_agent_dir(d + "\\0x")'),
    ("workspace", 'TeamRunner.create(agent, ws + "\\0junk")'),
    ("agent_dirs", 'TeamRunner.create(agent, ws, agent_dirs=[d + "\\0x"])'),
    ("workspace", 'SubAgentConfig("general", "p", workspace=ws + "\\0x")'),
    ("agent_dirs", 'SubAgentConfig("general", "p", agent_dirs=[d + "\\0x"])'),
    ("skill_dirs", 'SubAgentConfig("general", "p", skill_dirs=[d + "\\0x"])'),
    ("command", 's.add_mcp_server("x", command=py + "\\0junk")'),
    ("args", 's.add_mcp_server("x", command=py, args=["-c", "pass\\0junk"])'),
    ("env", 's.add_mcp_server("x", command=py, env={"ZZ": "ab\\0cd"})'),
    ("env", 's.add_mcp_server("x", command=py, env={"ZZ\\0Q": "v"})'),
    ("program", 'StdioTransport(py + "\\0junk", [])'),
    ("args", 'StdioTransport(py, ["a\\0b"])'),
    ("program", 't = StdioTransport(py, []); t.program = py + "\\0junk"'),
    ("path", 'UnixSocketTransport(d + "/s.sock\\0x")'),
]


@pytest.mark.parametrize("arg,call", CASES, ids=[f"{arg}: {call}" for arg, call in CASES])
def test_a_nul_is_refused_naming_the_argument(fresh_python, arg, call):
    code = (
        PRELUDE
        + f"""
try:
    {call}
except ValueError as error:
    print("refused:", error)
else:
    print("accepted")
"""
    )
    assert fresh_python(code).splitlines()[-1] == f"refused: embedded null character in {arg}"


def test_an_environment_name_holding_an_equals_sign_is_refused(agent, tmp_path):  # noqa: F811
    session = agent.session(str(tmp_path), permissive=True)
    with pytest.raises(ValueError, match="illegal environment variable name in env"):
        session.add_mcp_server("x", command=sys.executable, env={"A=B": "v"})


def test_texts_without_a_nul_still_pass(agent, tmp_path):  # noqa: F811
    # The same arguments, well formed, give what they always gave.
    session = agent.session(str(tmp_path), skill_dirs=[str(tmp_path)], agent_dirs=[str(tmp_path)], permissive=True)
    assert session.workspace == str(tmp_path)
    assert session.register_agent_dir(str(tmp_path)) == 0


def test_a_bash_command_holding_a_nul_is_refused_and_runs_nothing(agent, tmp_path):  # noqa: F811
    session = agent.session(str(tmp_path), permissive=True)
    result = session.tool("bash", {"command": "echo first\0; touch M"})
    assert result.exit_code != 0
    assert "contains a NUL character (U+0000)" in result.output and "nothing was run" in result.output
    assert "echo first\\0; touch M" in result.output
    assert not (tmp_path / "M").exists()


def test_keyword_names_are_compared_whole(agent, tmp_path):  # noqa: F811
    session = agent.session(str(tmp_path))
    with pytest.raises(TypeError) as raised:
        session.send(**{"prompt\0x": "hi"})
    assert str(raised.value) == "send() got an unexpected keyword argument 'prompt\0x'"


def test_texts_quoted_in_refusals_are_kept_whole():
    with pytest.raises(ValueError) as raised:
        SessionQueueConfig().set_lane_handler("query\0x", "internal")
    assert str(raised.value) == "Invalid lane 'query\0x'. Must be: control, query, execute, or generate"


def test_a_hooks_block_reason_is_kept_whole(scripted_provider, tmp_path):
    session = make_agent(scripted_provider).session(str(tmp_path), permissive=True)
    session.register_hook("no-shell", "pre_tool_use", handler=lambda event: {"action": "block", "reason": "no\0pe"})
    scripted_provider.script([tool_call("bash", {"command": "echo hi"}), answer("blocked")])
    assert session.send("run").text == "blocked"
    assert "no\\u0000pe" in json.dumps(request_bodies(scripted_provider)[1]["messages"])


def options(**fields):
    made = SessionOptions()
    for name, value in fields.items():
        setattr(made, name, value)
    return made


class Caller:
    """What a case calls: an agent, a workspace, a store holding the saved session
    "kept", an orchestrator and a team."""

    def __init__(self, agent, workspace):
        self.agent, self.ws = agent, workspace
        self.store = MemorySessionStore()
        agent.session(workspace, options(session_store=self.store, session_id="kept")).save()
        self.orch = Orchestrator.create(agent)
        self.team = TeamRunner.create(agent, workspace)

    def model_command(self, model):
        return self.agent.session(self.ws).send(f"/model {model}").text


ID_RULE = ": use 1-128 letters, digits, '.', '_' or '-', with no '..'"

# (call, the refusal it raises or, for `/model`, answers): the caller's text is
# quoted whole, a NUL in it shown as "\0"; texts without a NUL read as they always did.
QUOTED = [
    (
        lambda c: c.agent.session(c.ws, model="open\0ai/gpt-4o"),
        "provider 'open\\0ai' or model 'gpt-4o' not found in config",
    ),
    (
        lambda c: c.agent.session(c.ws, model="openai/gpt\0x"),
        "provider 'openai' or model 'gpt\\0x' not found in config",
    ),
    (lambda c: c.agent.session(c.ws, model="openai/gpt-5"), "provider 'openai' or model 'gpt-5' not found in config"),
    (
        lambda c: c.agent.session(c.ws, options(model="openai/gpt\0x")),
        "provider 'openai' or model 'gpt\\0x' not found in config",
    ),
    (
        lambda c: c.agent.session_for_agent(c.ws, "general", None, options(model="openai/gpt\0x")),
        "provider 'openai' or model 'gpt\\0x' not found in config",
    ),
    (
        lambda c: c.model_command("openai/gpt\0x"),
        "Error: Config error: provider 'openai' or model 'gpt\\0x' not found in config",
    ),
    (
        lambda c: c.model_command("openai/gpt-5"),
        "Error: Config error: provider 'openai' or model 'gpt-5' not found in config",
    ),
    (
        lambda c: c.agent.resume_session("kept", options(session_store=c.store, model="openai/gpt\0x")),
        "Failed to resume session: provider 'openai' or model 'gpt\\0x' not found",
    ),
    (
        lambda c: c.agent.session(c.ws, options(session_id="abc\0def")),
        "Session error: Invalid session id 'abc\\0def'" + ID_RULE,
    ),
    (
        lambda c: c.agent.session(c.ws, options(session_id="abc\0def", session_store=c.store)),
        "Session error: Invalid session id 'abc\\0def'" + ID_RULE,
    ),
    (lambda c: c.agent.session(c.ws, options(session_id="a..b")), "Session error: Invalid session id 'a..b'" + ID_RULE),
    (
        lambda c: c.agent.resume_session("kept\0x", options(session_store=c.store)),
        "Failed to resume session: Session error: Invalid session id 'kept\\0x'" + ID_RULE,
    ),
    (lambda c: c.orch.pause_subagent("subagent-1\0x"), "Pause failed: SubAgent 'subagent-1\\0x' not found"),
    (lambda c: c.orch.resume_subagent("subagent-1\0x"), "Resume failed: SubAgent 'subagent-1\\0x' not found"),
    (lambda c: c.orch.cancel_subagent("subagent-1\0x"), "Cancel failed: SubAgent 'subagent-1\\0x' not found"),
    (lambda c: c.orch.cancel_subagent("subagent-9"), "Cancel failed: SubAgent 'subagent-9' not found"),
    (lambda c: c.team.add_worker("gen\0eral"), "agent 'gen\\0eral' not found in registry"),
    (
        lambda c: c.team.add_worker("general", model="openai/gpt\0x"),
        "provider 'openai' or model 'gpt\\0x' not found in config",
    ),
    (lambda c: c.team.bind_agent("m", c.agent, c.ws, "gen\0eral"), "agent 'gen\\0eral' not found in registry"),
    (lambda c: c.team.bind_session("m\0x", c.agent.session(c.ws)), "member 'm\\0x' not found in team 'team'"),
    (lambda c: c.team.bind_session("m", c.agent.session(c.ws)), "member 'm' not found in team 'team'"),
]


@pytest.mark.parametrize("call,text", QUOTED, ids=[text for _, text in QUOTED])
def test_refusals_quote_the_callers_text_with_a_nul_shown(agent, tmp_path, call, text):  # noqa: F811
    caller = Caller(agent, str(tmp_path))
    try:
        answered = call(caller)
    except RuntimeError as error:
        answered = str(error)
    assert answered == text
