import inspect

import pytest

from rir_uruz import AgentSlot, SessionQueueConfig, SubAgentConfig

DEFAULTS = {
    "agent_type": "general",
    "prompt": "do it",
    "description": "",
    "permissive": False,
    "permissive_deny": [],
    "max_steps": None,
    "timeout_ms": None,
    "parent_id": None,
    "workspace": ".",
    "agent_dirs": [],
    "skill_dirs": [],
    "lane_config": None,
}


def read_back(config):
    return {name: getattr(config, name) for name in DEFAULTS}


def queue_config(query):
    lanes = SessionQueueConfig()
    lanes.set_query_concurrency(query)
    return lanes


class TestSubAgentConfig:
    def test_defaults_read_back_and_text_form(self):
        config = SubAgentConfig("general", "do it")
        assert read_back(config) == DEFAULTS
        assert repr(config) == 'SubAgentConfig(agent_type="general", permissive=false, max_steps=None)'

    def test_every_argument_is_read_back_by_position_and_by_keyword(self):
        values = [
            "explore",
            "look around",
            "a scout",
            True,
            ["bash(rm *)"],
            8,
            1500,
            "parent-1",
            "/work",
            ["agents"],
            ["skills"],
        ]
        by_position = SubAgentConfig(*values)
        by_keyword = SubAgentConfig(**dict(zip(list(DEFAULTS)[:11], values, strict=True)))
        for config in (by_position, by_keyword):
            got = read_back(config)
            assert [got[name] for name in list(DEFAULTS)[:11]] == values
        assert repr(by_position) == 'SubAgentConfig(agent_type="explore", permissive=true, max_steps=Some(8))'

    def test_none_is_the_same_as_leaving_an_argument_out(self):
        nones = {name: None for name in list(DEFAULTS)[2:] if name != "permissive"}
        assert read_back(SubAgentConfig("general", "do it", **nones)) == DEFAULTS

    @pytest.mark.parametrize(
        "kwargs, error, message",
        [
            ({"permissive": None}, TypeError, "argument 'permissive': 'NoneType' object cannot be converted"),
            ({"permissive": 1}, TypeError, "argument 'permissive'"),
            ({"skill_dirs": "skills"}, TypeError, "argument 'skill_dirs': Can't extract `str` to `Vec`"),
            ({"agent_dirs": ["a", 2]}, TypeError, "argument 'agent_dirs'"),
            ({"max_steps": -1}, OverflowError, ""),
            ({"timeout_ms": 2**64}, OverflowError, ""),
            ({"max_steps": "8"}, TypeError, "argument 'max_steps'"),
            ({"lane_config": "fast"}, TypeError, "argument 'lane_config'"),
            ({"workspace": 3}, TypeError, "argument 'workspace'"),
            ({"role": "lead"}, TypeError, "role"),
        ],
    )
    def test_bad_arguments_are_refused(self, kwargs, error, message):
        with pytest.raises(error) as caught:
            SubAgentConfig("general", "do it", **kwargs)
        assert message in str(caught.value)

    def test_missing_and_surplus_arguments_are_refused(self):
        with pytest.raises(TypeError, match="prompt"):
            SubAgentConfig("general")
        with pytest.raises(TypeError):
            SubAgentConfig(*(["x"] * 13))

    def test_list_getters_give_copies_and_assignment_replaces(self):
        config = SubAgentConfig("general", "do it", agent_dirs=["one"])
        config.agent_dirs.append("two")
        config.permissive_deny.append("bash")
        assert config.agent_dirs == ["one"] and config.permissive_deny == []
        config.agent_dirs = ("a", "b")
        assert config.agent_dirs == ["a", "b"]

    def test_lane_config_is_copied_in_and_out(self):
        lanes = queue_config(8)
        config = SubAgentConfig("general", "do it", lane_config=lanes)
        lanes.set_query_concurrency(1)
        first = config.lane_config
        assert first.query_max_concurrency == 8
        first.set_query_concurrency(2)
        assert config.lane_config is not first
        assert config.lane_config.query_max_concurrency == 8
        config.lane_config = queue_config(3)
        assert config.lane_config.query_max_concurrency == 3
        config.lane_config = None
        assert config.lane_config is None

    @pytest.mark.parametrize(
        "name, value, want",
        [
            ("max_steps", 5, 5),
            ("max_steps", None, None),
            ("timeout_ms", 0, 0),
            ("parent_id", "p", "p"),
            ("parent_id", None, None),
            ("agent_type", "plan", "plan"),
            ("permissive", True, True),
            ("workspace", "/w", "/w"),
        ],
    )
    def test_assignment(self, name, value, want):
        config = SubAgentConfig("general", "do it", max_steps=3, parent_id="x")
        setattr(config, name, value)
        assert getattr(config, name) == want

    @pytest.mark.parametrize(
        "name, value, error, message",
        [
            ("workspace", None, TypeError, "argument 'value'"),
            ("permissive_deny", None, TypeError, "argument 'value'"),
            ("permissive", None, TypeError, "argument 'value'"),
            ("skill_dirs", "skills", TypeError, "argument 'value': Can't extract `str` to `Vec`"),
            ("lane_config", 3, TypeError, "argument 'value'"),
            ("max_steps", -2, OverflowError, ""),
        ],
    )
    def test_bad_assignment_keeps_the_old_value(self, name, value, error, message):
        config = SubAgentConfig("general", "do it", max_steps=3)
        before = read_back(config)
        with pytest.raises(error) as caught:
            setattr(config, name, value)
        assert message in str(caught.value)
        assert read_back(config) == before

    @pytest.mark.parametrize("name", list(DEFAULTS))
    def test_properties_cannot_be_deleted(self, name):
        config = SubAgentConfig("general", "do it")
        with pytest.raises(AttributeError, match="can't delete attribute"):
            delattr(config, name)
        assert read_back(config) == DEFAULTS

    def test_metadata_is_not_a_property(self):
        assert not hasattr(SubAgentConfig("general", "do it"), "metadata")


class TestAgentSlot:
    @pytest.mark.parametrize(
        "role, shown",
        [
            ("reviewer", 'Some("reviewer")'),
            ("lead", 'Some("lead")'),
            ("worker", 'Some("worker")'),
            ("Reviewer", "None"),
            ("lead ", "None"),
            ("", "None"),
            (None, "None"),
        ],
    )
    def test_roles_map_exactly(self, role, shown):
        slot = AgentSlot("general", "do it", role)
        assert repr(slot) == f'AgentSlot(agent_type="general", role={shown}, permissive=false, max_steps=None)'

    def test_every_argument_is_taken_and_the_slot_has_no_attributes(self):
        slot = AgentSlot(
            "explore",
            "look",
            role="worker",
            description="d",
            permissive=True,
            permissive_deny=["bash"],
            max_steps=2,
            timeout_ms=10,
            parent_id="p",
            workspace="/w",
            agent_dirs=["a"],
            skill_dirs=["s"],
            lane_config=SessionQueueConfig(),
        )
        assert repr(slot) == 'AgentSlot(agent_type="explore", role=Some("worker"), permissive=true, max_steps=Some(2))'
        public = [name for name in dir(slot) if not name.startswith("__")]
        assert public == []

    @pytest.mark.parametrize(
        "kwargs, error, message",
        [
            ({"role": 1}, TypeError, "argument 'role'"),
            ({"permissive": None}, TypeError, "argument 'permissive'"),
            ({"skill_dirs": "s"}, TypeError, "argument 'skill_dirs': Can't extract `str` to `Vec`"),
            ({"max_steps": -1}, OverflowError, ""),
            ({"lane_config": object()}, TypeError, "argument 'lane_config'"),
        ],
    )
    def test_bad_arguments_are_refused(self, kwargs, error, message):
        with pytest.raises(error) as caught:
            AgentSlot("general", "do it", **kwargs)
        assert message in str(caught.value)


@pytest.mark.parametrize("cls", [SubAgentConfig, AgentSlot])
def test_agent_type_is_escaped_in_the_text_form_and_the_prompt_is_not_shown(cls):
    value = cls('say "hi"\n\t\\\x00\x07', 'line\n"quoted"')
    text = repr(value)
    assert text.startswith(cls.__name__ + '(agent_type="say \\"hi\\"\\n\\t\\\\\\0\\u{7}", ')
    assert "quoted" not in text


def test_docs_and_signatures():
    assert SubAgentConfig.__doc__ == "SubAgent configuration for orchestrator."
    assert str(inspect.signature(SubAgentConfig)) == (
        "(agent_type, prompt, description=None, permissive=False, permissive_deny=None, max_steps=None, "
        "timeout_ms=None, parent_id=None, workspace=None, agent_dirs=None, skill_dirs=None, lane_config=None)"
    )
    assert AgentSlot.__doc__ == (
        "Unified agent slot \u2014 used for both standalone subagents and team members.\n\n"
        "When `role` is None the slot describes a standalone subagent.\n"
        'Valid role values: "lead", "worker", "reviewer".'
    )
    assert str(inspect.signature(AgentSlot)) == (
        "(agent_type, prompt, role=None, description=None, permissive=False, permissive_deny=None, "
        "max_steps=None, timeout_ms=None, parent_id=None, workspace=None, agent_dirs=None, skill_dirs=None, "
        "lane_config=None)"
    )
