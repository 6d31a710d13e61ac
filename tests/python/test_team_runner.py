"""TeamRunner: members added from a default agent context or bound by hand, its
failures, and whole lead, worker and reviewer runs on the scripted provider."""

import json
import threading
import time

import pytest

from provider_agent import agent, answer, request_bodies  # noqa: F401 (fixtures)
from rir_uruz import Team, TeamConfig, TeamRunner, TeamRunResult

AGENT_FILE = """---
name: {name}
description: A test agent
---
You are the {name} agent of this test.
"""

HANG_SECS = 30


def hand_team(*members, **config):
    team = Team("hand", TeamConfig(**config)) if config else Team("hand")
    for member_id, role in members:
        team.add_member(member_id, role)
    return team


def bound_trio(agent, workspace, max_rounds):
    """A lead, a worker and a reviewer, each bound to a session of `agent`: the
    team's board (taken before the runner consumes the team) and the runner."""
    team = hand_team(
        ("lead", "lead"), ("worker-1", "worker"), ("reviewer", "reviewer"), max_rounds=max_rounds, poll_interval_ms=5
    )
    board = team.task_board()
    runner = TeamRunner(team)
    for member_id in ["lead", "worker-1", "reviewer"]:
        runner.bind_session(member_id, agent.session(workspace))
    return board, runner


def in_thread(target, *args):
    """Starts `target(*args)` on a thread; join() gives its result or raises its error."""
    outcome = {}

    def run():
        try:
            outcome["value"] = target(*args)
        except BaseException as e:  # noqa: BLE001 - handed back to the test
            outcome["error"] = e

    thread = threading.Thread(target=run, daemon=True)
    thread.start()

    def join():
        thread.join(HANG_SECS)
        assert not thread.is_alive(), f"{target} did not end"
        if "error" in outcome:
            raise outcome["error"]
        return outcome["value"]

    return join


class TestMembers:
    def test_ids_given_by_the_add_methods(self, agent, tmp_path):
        runner = TeamRunner.create(agent, str(tmp_path))
        runner.add_lead("general")
        runner.add_worker("general")
        runner.add_worker("general", model="openai/gpt-4o-mini", role="a careful worker", max_tool_rounds=3)
        runner.add_reviewer("general")
        session = agent.session(str(tmp_path))
        for member_id in ["lead", "worker-1", "worker-2", "reviewer"]:
            runner.bind_session(member_id, session)
        for member_id in ["ghost", "worker-0", "worker-3"]:
            with pytest.raises(RuntimeError, match=f"^member '{member_id}' not found in team 'team'$"):
                runner.bind_session(member_id, session)

    def test_a_failed_worker_uses_up_its_number(self, agent, tmp_path):
        runner = TeamRunner.create(agent, str(tmp_path))
        with pytest.raises(RuntimeError, match="^agent 'nobody' not found in registry$"):
            runner.add_worker("nobody")
        runner.add_worker("general")
        session = agent.session(str(tmp_path))
        runner.bind_session("worker-2", session)
        with pytest.raises(RuntimeError, match="^member 'worker-1' not found in team 'team'$"):
            runner.bind_session("worker-1", session)

    def test_definitions_come_from_the_listed_directories(self, agent, tmp_path):
        agents = tmp_path / "agents"
        agents.mkdir()
        (agents / "custom.md").write_text(AGENT_FILE.format(name="custom"))
        runner = TeamRunner.create(agent, str(tmp_path), [str(agents)])
        runner.add_lead("custom")
        with pytest.raises(RuntimeError, match="^agent 'custom' not found in registry$"):
            TeamRunner.create(agent, str(tmp_path)).add_lead("custom")

    def test_bind_agent_reports_the_definition_before_the_member(self, agent, tmp_path):
        agents = tmp_path / "agents"
        agents.mkdir()
        (agents / "custom.md").write_text(AGENT_FILE.format(name="custom"))
        runner = TeamRunner(hand_team(("lead", "lead")))
        with pytest.raises(RuntimeError, match="^agent 'nobody' not found in registry$"):
            runner.bind_agent("ghost", agent, str(tmp_path), "nobody")
        with pytest.raises(RuntimeError, match="^member 'ghost' not found in team 'hand'$"):
            runner.bind_agent("ghost", agent, str(tmp_path), "general")
        # The runner's own registry plays no part: only this call's directories.
        with pytest.raises(RuntimeError, match="^agent 'custom' not found in registry$"):
            runner.bind_agent("lead", agent, str(tmp_path), "custom")
        runner.bind_agent("lead", agent, str(tmp_path), "custom", agent_dirs=[str(agents)])

    def test_the_add_methods_need_a_default_agent_context(self, agent, tmp_path):
        runner = TeamRunner(hand_team())
        for add in (runner.add_lead, runner.add_worker, runner.add_reviewer):
            with pytest.raises(RuntimeError, match="^no default agent context; use TeamRunner::with_agent$"):
                add("general")

    @pytest.mark.parametrize(
        "call, error",
        [
            (lambda a, ws: TeamRunner("team"), "argument 'team': 'str' object cannot be converted to 'Team'"),
            (
                lambda a, ws: TeamRunner.create("agent", ws),
                "argument 'agent': 'str' object cannot be converted to 'Agent'",
            ),
            (lambda a, ws: TeamRunner.create(a, ws, ws), "argument 'agent_dirs': Can't extract `str` to `Vec`"),
            (lambda a, ws: TeamRunner.create(a, ws).add_lead("general", ws), "takes 1 positional argument but 2 were"),
            (
                lambda a, ws: TeamRunner.create(a, ws).add_lead("general", max_tool_rounds="3"),
                "argument 'max_tool_rounds'",
            ),
            (
                lambda a, ws: TeamRunner.create(a, ws).add_lead("general", tools=1),
                "unexpected keyword argument 'tools'",
            ),
            (
                lambda a, ws: TeamRunner(hand_team(("lead", "lead"))).bind_session("lead", a),
                "argument 'session': 'Agent' object cannot be converted to 'Session'",
            ),
            (
                lambda a, ws: TeamRunner(hand_team()).bind_agent("lead", a, ws, "general", ws),
                "argument 'agent_dirs': Can't extract `str` to `Vec`",
            ),
            (lambda a, ws: TeamRunResult(), "No constructor defined for TeamRunResult"),
        ],
    )
    def test_argument_errors(self, agent, tmp_path, call, error):
        with pytest.raises(TypeError) as raised:
            call(agent, str(tmp_path))
        assert error in str(raised.value)

    def test_negative_round_limit_overflows(self, agent, tmp_path):
        with pytest.raises(OverflowError):
            TeamRunner.create(agent, str(tmp_path)).add_worker("general", max_tool_rounds=-1)

    def test_signatures(self):
        assert TeamRunner.__text_signature__ == "(team)"
        assert TeamRunner.create.__text_signature__ == "(agent, workspace, agent_dirs=None)"
        assert TeamRunner.add_worker.__text_signature__ == (
            "($self, agent_name, *, workspace=None, model=None, role=None, guidelines=None, "
            "response_style=None, extra=None, max_tool_rounds=None)"
        )
        assert TeamRunner.run_until_done.__doc__.startswith(
            "Run the Lead \u2192 Worker \u2192 Reviewer workflow until all tasks are done."
        )


class TestRunFailures:
    @pytest.mark.parametrize(
        "members, text",
        [
            ([("worker-1", "worker")], "team has no Lead member"),
            ([("lead", "lead"), ("worker-1", "worker")], "no executor bound for lead member 'lead'"),
        ],
    )
    def test_a_team_that_cannot_start(self, scripted_provider, members, text):
        runner = TeamRunner(hand_team(*members))
        with pytest.raises(RuntimeError, match=f"^Team execution failed: {text}$"):
            runner.run_until_done("goal")
        assert scripted_provider.requests() == []

    def test_a_lead_reply_without_a_task_list(self, scripted_provider, agent, tmp_path):
        runner = TeamRunner(hand_team(("lead", "lead")))
        runner.bind_session("lead", agent.session(str(tmp_path)))
        scripted_provider.script([answer("I would rather not.")])
        with pytest.raises(RuntimeError, match="^Team execution failed: lead response contains no JSON object"):
            runner.run_until_done("goal")


def lead_reply(*tasks):
    return answer(json.dumps({"tasks": list(tasks)}), when="You are the lead agent")


def review(task, verdict):
    return answer(verdict, when=f"Task: {task}")


class TestRuns:
    def test_lead_worker_and_reviewer(self, scripted_provider, agent, tmp_path):
        board, runner = bound_trio(agent, str(tmp_path), max_rounds=2)
        scripted_provider.script(
            [
                lead_reply("Write alpha", "Write beta"),
                answer("alpha done"),
                answer("beta draft"),
                review("Write alpha", "APPROVED: fine"),
                review("Write beta", "REJECTED: too short"),
                answer("beta second"),
                review("Write beta", "REJECTED: still short"),
            ]
        )
        result = runner.run_until_done("Write two things")
        # Each round's reviewer polls up to max_rounds while a rejected task waits.
        assert repr(result) == "TeamRunResult(done=1, rejected=1, rounds=4)"
        assert (result.rounds, [t.id for t in result.done_tasks]) == (4, ["task-1"])
        done, rejected = result.done_tasks[0], result.rejected_tasks[0]
        assert (done.description, done.status, done.result, done.posted_by) == (
            "Write alpha",
            "done",
            "alpha done",
            "lead",
        )
        assert (rejected.description, rejected.status, rejected.result) == ("Write beta", "rejected", "beta second")
        assert result.done_tasks is not result.done_tasks
        assert repr(result.done_tasks) == repr(result.done_tasks)
        assert board.stats() == (0, 0, 0, 1, 1)
        # The second attempt went to the worker's own session, after its first answer.
        bodies = request_bodies(scripted_provider)
        assert len(bodies) == 7
        assert "Write beta" in json.dumps(bodies[5]["messages"][-1]) and "beta draft" in json.dumps(bodies[5])

    def test_the_board_shows_a_run_while_the_runner_waits_for_its_end(self, scripted_provider, agent, tmp_path):
        board, runner = bound_trio(agent, str(tmp_path), max_rounds=1)
        scripted_provider.script(
            [lead_reply("Slow task"), answer("slow result", delay_ms=1500), review("Slow task", "APPROVED: ok")]
        )
        run = in_thread(runner.run_until_done, "One slow task")
        deadline = time.monotonic() + HANG_SECS
        while not board.by_status("in_progress"):
            assert time.monotonic() < deadline, "the task never started"
            time.sleep(0.005)
        moving = board.by_status("in_progress")[0]
        assert (moving.id, moving.assigned_to) == ("task-1", "worker-1")
        # The runner's own board waits for the run's end: by then nothing is in motion.
        later = in_thread(lambda: runner.task_board().stats())
        assert later() == (0, 0, 0, 1, 0)
        assert repr(run()) == "TeamRunResult(done=1, rejected=0, rounds=0)"
        assert board.get("task-1").result == "slow result"

    def test_a_runner_from_create_runs_again_on_the_same_board(self, scripted_provider, agent, tmp_path):
        runner = TeamRunner.create(agent, str(tmp_path))
        runner.add_lead("general")
        runner.add_worker("general")
        board = runner.task_board()
        scripted_provider.script([lead_reply("First"), answer("one")])
        first = runner.run_until_done("goal one")
        # Without a reviewer the tasks stay in review.
        assert repr(first) == "TeamRunResult(done=0, rejected=0, rounds=0)"
        scripted_provider.script([lead_reply("Second"), answer("two")])
        runner.run_until_done("goal two")
        assert [(t.id, t.status, t.result) for t in board.by_status("in_review")] == [
            ("task-1", "in_review", "one"),
            ("task-2", "in_review", "two"),
        ]


def test_team_and_runner_locks_refuse_on_runtime_threads(scripted_provider, agent, tmp_path):
    session = agent.session(str(tmp_path))
    team = hand_team(("lead", "lead"))
    runner = TeamRunner(hand_team(("lead", "lead")))
    errors = []

    def from_command(args, ctx):
        for call in (team.member_count, lambda: team.add_member("w", "worker"), runner.task_board):
            try:
                call()
            except RuntimeError as e:
                errors.append(str(e))
        return "answered"

    session.register_command("teams", "Reaches the team and the runner", from_command)
    assert session.send("/teams").text == "answered"
    assert len(errors) == 3 and all(e.startswith("Cannot block on the rir_uruz runtime") for e in errors)
    assert team.member_count() == 1
