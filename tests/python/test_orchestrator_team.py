"""Orchestrator.run_team: a team built from AgentSlots and run on an Agent whose
model is the scripted provider on 127.0.0.1."""

import json

import pytest

from provider_agent import agent, answer  # noqa: F401 (fixtures)
from rir_uruz import AgentSlot, Orchestrator

AGENT_FILE = """---
name: custom
description: A test agent
---
You are the custom agent of this test.
"""


def lead_reply(*tasks):
    return answer(json.dumps({"tasks": list(tasks)}), when="You are the lead agent")


def review(task, verdict):
    return answer(verdict, when=f"Task: {task}")


def test_slots_become_members_named_by_role_and_position(scripted_provider, agent, tmp_path):  # noqa: F811
    scripted_provider.script([lead_reply("Write alpha"), answer("alpha done"), review("Write alpha", "APPROVED: ok")])
    slots = [
        AgentSlot("general", "unused", "lead"),
        AgentSlot("general", "unused"),
        AgentSlot("general", "", "reviewer"),
    ]
    result = Orchestrator.create(agent).run_team("Write one thing", str(tmp_path), slots)
    [done] = result.done_tasks
    assert (done.description, done.result, done.posted_by, done.assigned_to) == (
        "Write alpha",
        "alpha done",
        "lead-0",
        "worker-1",
    )
    assert result.rejected_tasks == []
    # The slots handed in are copies: the run left them as they were.
    assert repr(slots[1]).startswith('AgentSlot(agent_type="general"') and "role=None" in repr(slots[1])


@pytest.mark.parametrize(
    "make, slots, error",
    [
        (
            lambda a: Orchestrator.create(),
            [AgentSlot("general", "p", "lead")],
            "run_team requires a real Agent (use from_agent())",
        ),
        (lambda a: Orchestrator.create(None), [], "run_team requires a real Agent (use from_agent())"),
        (lambda a: Orchestrator.create(a), [], "team has no Lead member"),
        (lambda a: Orchestrator.create(a), [AgentSlot("nobody", "p", "lead")], "agent 'nobody' not found in registry"),
    ],
)
def test_teams_that_cannot_run(scripted_provider, agent, tmp_path, make, slots, error):  # noqa: F811
    with pytest.raises(RuntimeError) as raised:
        make(agent).run_team("goal", str(tmp_path), slots)
    assert str(raised.value) == f"Team run failed: {error}"
    assert scripted_provider.requests() == []


def test_one_registry_serves_every_slot(scripted_provider, agent, tmp_path):  # noqa: F811
    agents = tmp_path / "agents"
    agents.mkdir()
    (agents / "custom.md").write_text(AGENT_FILE)
    orch = Orchestrator.create(agent)
    lone = [AgentSlot("custom", "p")]
    with pytest.raises(RuntimeError, match=r"^Team run failed: agent 'custom' not found in registry$"):
        orch.run_team("goal", str(tmp_path), lone)
    # Found in the other slot's directory, "custom" binds; the run then stops for want of a lead.
    shared = [AgentSlot("general", "p", agent_dirs=[str(agents)]), AgentSlot("custom", "p")]
    with pytest.raises(RuntimeError, match=r"^Team run failed: team has no Lead member$"):
        orch.run_team("goal", str(tmp_path), shared)
    assert scripted_provider.requests() == []


@pytest.mark.parametrize(
    "slots, error",
    [
        ("lead", "argument 'slots': Can't extract `str` to `Vec`"),
        ([AgentSlot("general", "p"), "general"], "argument 'slots'"),
        (7, "argument 'slots'"),
    ],
)
def test_slots_must_be_a_sequence_of_agent_slots(agent, tmp_path, slots, error):  # noqa: F811
    with pytest.raises(TypeError) as raised:
        Orchestrator.create(agent).run_team("goal", str(tmp_path), slots)
    assert error in str(raised.value)


def test_signature_and_summary():
    assert Orchestrator.run_team.__text_signature__ == "($self, goal, workspace, slots)"
    assert Orchestrator.run_team.__doc__.startswith(
        "Run a goal through a Lead \u2192 Worker \u2192 Reviewer team built from AgentSlots."
    )
