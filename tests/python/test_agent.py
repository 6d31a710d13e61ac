"""The Agent class over the scripted provider: creation, opening sessions with their
arguments and options, resuming, and sessions for named agent definitions."""

import json

import pytest

import rir_uruz
from provider_agent import agent, answer, provider_hcl, request_bodies, tool_call  # noqa: F401 (fixture)
from rir_uruz import (
    Agent,
    FileSessionStore,
    MemorySessionStore,
    SessionOptions,
    SessionQueueConfig,
    SkillPlugin,
    UnixSocketTransport,
)


def requested_model(provider, index=-1):
    return request_bodies(provider)[index]["model"]


def system_text(body):
    return json.dumps([m for m in body["messages"] if m["role"] == "system"])


class TestCreate:
    def test_from_a_file_and_from_inline_text(self, scripted_provider, tmp_path):
        path = tmp_path / "agent.hcl"
        path.write_text(provider_hcl(scripted_provider.base_url))
        for source in (str(path), provider_hcl(scripted_provider.base_url)):
            agent = Agent.create(source)
            assert repr(agent) == "Agent(...)"
            scripted_provider.script([answer("hello")])
            assert agent.session(str(tmp_path)).send("hi").text == "hello"

    @pytest.mark.parametrize(
        "source",
        ["/no/such/dir/agent.hcl", "/no/such/config.json", "providers {{ name = ", 'default_model = "openai/gpt-4o"'],
        ids=["missing hcl file", "missing json file", "not hcl", "no provider"],
    )
    def test_failures(self, source):
        with pytest.raises(RuntimeError, match="^Failed to create agent: "):
            Agent.create(source)

    @pytest.mark.parametrize("form", ["file", "inline"])
    def test_a_byte_order_mark_at_the_start_is_not_part_of_the_first_key(self, scripted_provider, tmp_path, form):
        text = provider_hcl(scripted_provider.base_url).lstrip()
        assert text.startswith("default_model")
        path = tmp_path / "agent.hcl"
        path.write_text(text, encoding="utf-8-sig")
        agent = Agent.create(str(path) if form == "file" else "\ufeff" + text)
        scripted_provider.script([answer("hello")])
        assert agent.session(str(tmp_path)).send("hi").text == "hello"

    def test_an_invisible_character_beside_a_key_is_a_syntax_error(self, scripted_provider):
        head = provider_hcl(scripted_provider.base_url)
        text = head + 'max_tool_rounds\u200b = "five"\n'
        line = head.count("\n") + 1
        with pytest.raises(RuntimeError) as raised:
            Agent.create(text)
        assert str(raised.value) == (
            "Failed to create agent: Failed to parse config as HCL string: Config error: Failed to parse HCL: "
            f"unexpected character U+200B at line {line} column 16"
        )

    def test_inline_text_has_the_bound_of_a_file(self, scripted_provider, tmp_path):
        bound = 16 * 1024 * 1024
        head = provider_hcl(scripted_provider.base_url) + "#"
        at_bound = head + "x" * (bound - len(head) - 1) + "\n"
        assert len(at_bound.encode()) == bound
        path = tmp_path / "agent.hcl"
        path.write_text(at_bound + "\n")
        too_large = "the configuration is larger than 16777216 bytes (16 MiB), the most one may hold"
        for source, text in [
            (at_bound + "\n", f"Failed to parse config as HCL string: Config error: {too_large}"),
            (str(path), f"Failed to load config: {path}: Config error: Failed to read config file {path}: {too_large}"),
        ]:
            with pytest.raises(RuntimeError) as raised:
                Agent.create(source)
            assert str(raised.value) == f"Failed to create agent: {text}"
        scripted_provider.script([answer("hello")])
        assert Agent.create(at_bound).session(str(tmp_path)).send("hi").text == "hello"

    def test_argument_type_and_no_constructor(self):
        with pytest.raises(TypeError, match="config_source"):
            Agent.create(5)
        with pytest.raises(TypeError):
            Agent()

    def test_signatures(self):
        assert Agent.create.__text_signature__ == "(config_source)"
        assert Agent.session.__text_signature__.startswith("($self, workspace, options=None, model=None, ")
        assert Agent.resume_session.__text_signature__ == "($self, session_id, options)"
        assert Agent.session_for_agent.__text_signature__ == (
            "($self, workspace, agent_name, agent_dirs=None, options=None)"
        )
        assert Agent.session_for_agent.__doc__.startswith(
            "Create a session pre-configured from a named agent definition."
        )
        assert [n for n in vars(Agent) if not n.startswith("_")] == [
            "create",
            "refresh_mcp_tools",
            "session",
            "resume_session",
            "session_for_agent",
        ]

    def test_refresh_without_mcp_servers(self, agent):
        assert agent.refresh_mcp_tools() is None


SESSION_ARGUMENT_ERRORS = [
    ("workspace", {"workspace": 5}, TypeError, "workspace"),
    ("options", {"options": "opts"}, TypeError, "argument 'options': 'str' object cannot be converted to"),
    ("skill_dirs str", {"skill_dirs": "skills"}, TypeError, "^argument 'skill_dirs': Can't extract `str` to `Vec`$"),
    ("agent_dirs str", {"agent_dirs": "agents"}, TypeError, "^argument 'agent_dirs': Can't extract `str` to `Vec`$"),
    ("skill_dirs item", {"skill_dirs": ["a", 1]}, TypeError, "skill_dirs"),
    ("queue_config", {"queue_config": {}}, TypeError, "queue_config"),
    ("permissive int", {"permissive": 1}, TypeError, "permissive"),
    ("planning str", {"planning": "yes"}, TypeError, "planning"),
    ("max_parse_retries negative", {"max_parse_retries": -1}, OverflowError, ""),
    ("max_parse_retries too large", {"max_parse_retries": 2**32}, OverflowError, ""),
    ("tool_timeout_ms float", {"tool_timeout_ms": 1.5}, TypeError, "tool_timeout_ms"),
    ("circuit_breaker_threshold", {"circuit_breaker_threshold": -3}, OverflowError, ""),
    ("model type", {"model": 4}, TypeError, "model"),
    ("unknown keyword", {"colour": "red"}, TypeError, "colour"),
]


class TestSessionArguments:
    @pytest.mark.parametrize(
        "case,kwargs,error,text", SESSION_ARGUMENT_ERRORS, ids=[c[0] for c in SESSION_ARGUMENT_ERRORS]
    )
    def test_conversion_errors(self, agent, tmp_path, capfd, case, kwargs, error, text):
        arguments = {"workspace": str(tmp_path), **kwargs}
        with pytest.raises(error, match=text or None):
            agent.session(**arguments)
        # Nothing reached the option builder.
        assert "rir-uruz:" not in capfd.readouterr().err

    def test_sequences_of_str_are_accepted(self, agent, tmp_path):
        session = agent.session(
            str(tmp_path),
            skill_dirs=(str(tmp_path / "none"),),
            agent_dirs=[],
            queue_config=SessionQueueConfig(),
            max_parse_retries=0,
            tool_timeout_ms=2**64 - 1,
        )
        assert session.workspace == str(tmp_path)

    @pytest.mark.parametrize(
        "model,text",
        [
            ("gpt-4o", "model format must be 'provider/model' (e.g., 'openai/gpt-4o')"),
            ("openai/gpt-5", "provider 'openai' or model 'gpt-5' not found in config"),
            ("other/gpt-4o", "provider 'other' or model 'gpt-4o' not found in config"),
        ],
    )
    def test_engine_refusals_carry_the_engine_text(self, agent, tmp_path, model, text):
        with pytest.raises(RuntimeError) as raised:
            agent.session(str(tmp_path), model=model)
        assert text in str(raised.value)
        options = SessionOptions()
        options.model = model
        with pytest.raises(RuntimeError, match=r"provider|model format"):
            agent.session(str(tmp_path), options)


class TestOptionPrecedence:
    def options_with_model(self, model):
        options = SessionOptions()
        options.model = model
        return options

    @pytest.mark.parametrize(
        "options_model,keyword_model,used",
        [
            (None, None, "gpt-4o"),
            (None, "openai/gpt-4o-mini", "gpt-4o-mini"),
            ("openai/gpt-4o-mini", None, "gpt-4o-mini"),
            # The keyword applies on top of the options object.
            ("openai/gpt-4o-mini", "openai/gpt-4o", "gpt-4o"),
            ("openai/gpt-4o", "openai/gpt-4o-mini", "gpt-4o-mini"),
        ],
    )
    def test_model(self, scripted_provider, agent, tmp_path, options_model, keyword_model, used):
        options = self.options_with_model(options_model) if options_model else SessionOptions()
        session = agent.session(str(tmp_path), options, model=keyword_model)
        scripted_provider.script([answer("ok")])
        session.send("which model?")
        assert requested_model(scripted_provider) == used

    def test_the_options_object_is_copied_at_the_call(self, scripted_provider, agent, tmp_path):
        options = self.options_with_model("openai/gpt-4o-mini")
        session = agent.session(str(tmp_path), options)
        options.model = "openai/gpt-4o"
        scripted_provider.script([answer("ok")])
        session.send("q")
        assert requested_model(scripted_provider) == "gpt-4o-mini"

    def run_bash(self, scripted_provider, session):
        scripted_provider.script([tool_call("bash", {"command": "echo ran-it"}), answer("done")])
        # The whole run, so that no reply is left for the next one.
        events = list(session.stream("run"))
        return next(e for e in events if e.event_type == "tool_end")

    @pytest.mark.parametrize("with_options", [False, True], ids=["alone", "on top of options"])
    def test_permissive_keyword_lets_tools_run(self, scripted_provider, agent, tmp_path, with_options):
        options = SessionOptions() if with_options else None
        refused = self.run_bash(scripted_provider, agent.session(str(tmp_path), options))
        assert refused.exit_code == 1 and "ran-it" not in refused.tool_output
        allowed = self.run_bash(scripted_provider, agent.session(str(tmp_path), options, permissive=True))
        assert allowed.exit_code == 0 and "ran-it" in allowed.tool_output

    def test_false_clears_nothing(self, scripted_provider, agent, tmp_path):
        options = SessionOptions()
        options.planning = False
        session = agent.session(str(tmp_path), options, permissive=False, builtin_skills=False)
        refused = self.run_bash(scripted_provider, session)
        assert refused.exit_code == 1

    def test_tool_timeout_keyword_over_the_options(self, scripted_provider, agent, tmp_path):
        options = SessionOptions()
        options.tool_timeout_ms = 600000
        session = agent.session(str(tmp_path), options, permissive=True, tool_timeout_ms=200)
        scripted_provider.script([tool_call("bash", {"command": "sleep 5; echo finished"}), answer("done")])
        tool_end = next(e for e in list(session.stream("run")) if e.event_type == "tool_end")
        assert tool_end.exit_code == 1 and "finished" not in tool_end.tool_output


def rir_lines(capfd):
    return [line for line in capfd.readouterr().err.splitlines() if line.startswith("rir-uruz: ")]


class TestStandardErrorLines:
    def test_plain_options_write_nothing(self, agent, tmp_path, capfd):
        agent.session(str(tmp_path), SessionOptions())
        agent.session(str(tmp_path), permissive=True)
        assert rir_lines(capfd) == []

    def test_an_unknown_plugin_is_skipped_with_one_line(self, agent, tmp_path, capfd):
        options = SessionOptions()
        options.plugins = [SkillPlugin("kept-plugin", skills=[]), "not a plugin"]
        agent.session(str(tmp_path), options)
        lines = rir_lines(capfd)
        assert lines == ["rir-uruz: unknown plugin type \u2014 skipping"]

    def test_an_inline_skill_that_does_not_parse(self, agent, tmp_path, capfd):
        options = SessionOptions()
        options.add_persona("bad: name", "A persona whose name breaks its front matter.")
        options.add_instruction("fine-one", "A good instruction.")
        agent.session(str(tmp_path), options)
        assert rir_lines(capfd) == ["rir-uruz: failed to parse inline skill 'bad: name' \u2014 skipping"]

    def test_an_unusable_ekt_transport(self, scripted_provider, agent, tmp_path, capfd):
        options = SessionOptions()
        options.ekt_transport = UnixSocketTransport(str(tmp_path / "hooks.sock"))
        session = agent.session(str(tmp_path), options)
        lines = rir_lines(capfd)
        assert len(lines) == 1
        assert lines[0].startswith("rir-uruz: failed to create EKT executor: ")
        assert "Unix socket transport not yet implemented" in lines[0]
        assert lines[0].endswith(" \u2014 continuing without EKT")
        # The session works without it.
        scripted_provider.script([answer("still fine")])
        assert session.send("q").text == "still fine"

    def test_every_session_from_the_options_writes_its_lines(self, agent, tmp_path, capfd):
        options = SessionOptions()
        options.plugins = [1, 2]
        agent.session(str(tmp_path), options)
        agent.session(str(tmp_path), options)
        assert rir_lines(capfd) == ["rir-uruz: unknown plugin type \u2014 skipping"] * 4


class TestResume:
    def test_without_a_store(self, agent):
        with pytest.raises(RuntimeError, match="^Failed to resume session: ") as raised:
            agent.resume_session("some-id", SessionOptions())
        assert str(raised.value).endswith("resume_session requires a session_store in SessionOptions")

    @pytest.mark.parametrize("store", ["file", "memory"])
    def test_unknown_id(self, agent, tmp_path, store):
        options = SessionOptions()
        options.session_store = FileSessionStore(str(tmp_path / "s")) if store == "file" else MemorySessionStore()
        with pytest.raises(RuntimeError, match="^Failed to resume session: .*Session not found"):
            agent.resume_session("never-saved", options)

    def test_arguments(self, agent):
        with pytest.raises(TypeError, match="options"):
            agent.resume_session("id", None)
        with pytest.raises(TypeError, match="options"):
            agent.resume_session("id")
        with pytest.raises(TypeError, match="session_id"):
            agent.resume_session(1, SessionOptions())

    def test_a_memory_store_object_keeps_what_its_sessions_save(self, scripted_provider, agent, tmp_path):
        store = MemorySessionStore()
        options = SessionOptions()
        options.session_store = store
        options.session_id = "in-memory"
        session = agent.session(str(tmp_path), options)
        scripted_provider.script([answer("saved?")])
        session.send("q")
        session.save()
        resumed = agent.resume_session("in-memory", options)
        assert resumed.history() == session.history() != []
        # Another options object carrying the same store sees it too; a new store does not.
        other = SessionOptions()
        other.session_store = store
        assert agent.resume_session("in-memory", other).history() == session.history()
        other.session_store = MemorySessionStore()
        with pytest.raises(RuntimeError, match="Session not found"):
            agent.resume_session("in-memory", other)


AGENT_FILE = """---
name: {name}
description: A test agent
---
You are the {name} agent of this test; say AGENT-MARKER-{name}.
"""


class TestSessionForAgent:
    def test_unknown_name(self, agent, tmp_path):
        with pytest.raises(RuntimeError, match="^agent 'no-such-agent' not found$"):
            agent.session_for_agent(str(tmp_path), "no-such-agent")
        with pytest.raises(RuntimeError, match="^agent 'no-such-agent' not found$"):
            agent.session_for_agent(str(tmp_path), "no-such-agent", [str(tmp_path / "missing")])

    @pytest.mark.parametrize("name", ["explore", "general", "plan", "title", "summary"])
    def test_built_in_agents(self, agent, tmp_path, name):
        session = agent.session_for_agent(str(tmp_path), name)
        assert session.workspace == str(tmp_path)

    def test_a_directory_defines_and_replaces_for_that_call_only(self, scripted_provider, agent, tmp_path):
        agents = tmp_path / "agents"
        agents.mkdir()
        (agents / "reviewer.md").write_text(AGENT_FILE.format(name="reviewer"))
        (agents / "general.md").write_text(AGENT_FILE.format(name="general"))
        workspace = tmp_path / "ws"
        workspace.mkdir()
        reviewer = agent.session_for_agent(str(workspace), "reviewer", [str(agents)])
        replaced = agent.session_for_agent(
            str(workspace), "general", agent_dirs=[str(agents)], options=SessionOptions()
        )
        built_in = agent.session_for_agent(str(workspace), "general")
        scripted_provider.script([answer("one"), answer("two"), answer("three")])
        for session in (reviewer, replaced, built_in):
            session.send("who are you?")
        bodies = request_bodies(scripted_provider)
        assert "AGENT-MARKER-reviewer" in system_text(bodies[0])
        assert "AGENT-MARKER-general" in system_text(bodies[1])
        assert "AGENT-MARKER" not in system_text(bodies[2])
        # The listed directory is not one of the session's agent directories.
        with pytest.raises(RuntimeError, match="^agent 'reviewer' not found$"):
            agent.session_for_agent(str(workspace), "reviewer")

    def test_arguments(self, agent, tmp_path):
        with pytest.raises(TypeError, match="^argument 'agent_dirs': Can't extract `str` to `Vec`$"):
            agent.session_for_agent(str(tmp_path), "general", "agents")
        with pytest.raises(TypeError, match="options"):
            agent.session_for_agent(str(tmp_path), "general", None, "options")
        with pytest.raises(TypeError, match="agent_name"):
            agent.session_for_agent(str(tmp_path))


@pytest.mark.parametrize("cls", ["Agent", "Session"])
def test_agent_and_session_come_only_from_the_module(cls):
    with pytest.raises(TypeError, match=f"^No constructor defined for {cls}$"):
        getattr(rir_uruz, cls)()
    with pytest.raises(TypeError, match=f"^No constructor defined for {cls}$"):
        getattr(rir_uruz, cls)("workspace", options=None)
