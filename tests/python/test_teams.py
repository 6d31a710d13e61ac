"""Teams assembled by hand: TeamConfig, Team with its consumed state, and the task
board with its TeamTask snapshots."""

import inspect

import pytest

from rir_uruz import Team, TeamConfig, TeamRunner, TeamTask, TeamTaskBoard

STATUS_ERROR = "Invalid task status '{}'. Expected: open, in_progress, in_review, done, rejected"


class TestTeamConfig:
    def test_defaults_and_text_form(self):
        config = TeamConfig()
        assert (config.max_tasks, config.channel_buffer, config.max_rounds, config.poll_interval_ms) == (
            50,
            128,
            10,
            200,
        )
        assert repr(config) == "TeamConfig(max_tasks=50, max_rounds=10, poll_interval_ms=200)"
        assert str(inspect.signature(TeamConfig)) == (
            "(max_tasks=50, channel_buffer=128, max_rounds=10, poll_interval_ms=200)"
        )
        assert TeamConfig.__doc__.startswith("Team configuration.\n")

    def test_values_are_stored_as_given(self):
        config = TeamConfig(0, channel_buffer=1, poll_interval_ms=2**64 - 1)
        assert (config.max_tasks, config.channel_buffer, config.poll_interval_ms) == (0, 1, 2**64 - 1)
        config.max_rounds = 0
        assert repr(config) == f"TeamConfig(max_tasks=0, max_rounds=0, poll_interval_ms={2**64 - 1})"

    @pytest.mark.parametrize("field", ["max_tasks", "channel_buffer", "max_rounds", "poll_interval_ms"])
    def test_refused_values_leave_the_field(self, field):
        config = TeamConfig()
        before = getattr(config, field)
        with pytest.raises(OverflowError):
            setattr(config, field, -1)
        with pytest.raises(TypeError, match="^argument 'value': "):
            setattr(config, field, "7")
        with pytest.raises(AttributeError, match="^can't delete attribute$"):
            delattr(config, field)
        assert getattr(config, field) == before
        with pytest.raises(OverflowError):
            TeamConfig(**{field: -1})

    def test_a_team_keeps_its_copy(self):
        config = TeamConfig(max_tasks=1)
        team = Team("t", config)
        config.max_tasks = 5
        board = team.task_board()
        assert board.post("first", "lead") == "task-1"
        # The team's board still holds one task at most.
        assert board.post("second", "lead") is None
        assert len(board) == 1


class TestTeam:
    def test_members(self):
        team = Team("t")
        assert repr(team) == "Team(name='t', members=0)"
        team.add_member("lead", "lead")
        assert repr(team) == "Team(name='t', members=1)"
        team.add_member("lead", "reviewer")
        assert team.member_count() == 1
        with pytest.raises(ValueError, match=r"^Invalid role 'Lead'\. Expected: lead, worker, reviewer$"):
            team.add_member("other", "Lead")
        assert team.member_count() == 1
        assert team.remove_member("ghost") is False
        assert team.remove_member("lead") is True
        assert team.remove_member("lead") is False
        assert team.member_count() == 0

    def test_consumed_by_a_runner(self):
        team = Team("t")
        team.add_member("lead", "lead")
        board = team.task_board()
        TeamRunner(team)
        assert (repr(team), team.member_count(), team.remove_member("lead")) == ("Team(consumed)", 0, False)
        for call in (team.task_board, lambda: team.add_member("w", "worker")):
            with pytest.raises(RuntimeError, match="^Team has been consumed by a TeamRunner$"):
                call()
        # The role is checked before the team.
        with pytest.raises(ValueError, match="^Invalid role 'boss'"):
            team.add_member("w", "boss")
        with pytest.raises(RuntimeError, match="^Team has already been consumed by another TeamRunner$"):
            TeamRunner(team)
        # A board taken before still works on the runner's board.
        assert board.post("still here", "lead") == "task-1"

    def test_a_mailbox_needs_room(self):
        with pytest.raises(ValueError, match="^channel_buffer must be greater than 0$"):
            Team("t", TeamConfig(channel_buffer=0))

    @pytest.mark.parametrize(
        "call, error",
        [
            (lambda: Team(), "missing 1 required argument: 'name'"),
            (lambda: Team(3), "argument 'name': 'int' object cannot be converted to 'str'"),
            (
                lambda: Team("t", {"max_tasks": 1}),
                "argument 'config': 'dict' object cannot be converted to 'TeamConfig'",
            ),
            (lambda: Team("t").add_member("a", 1), "argument 'role': 'int' object cannot be converted to 'str'"),
            (lambda: TeamTaskBoard(), "No constructor defined for TeamTaskBoard"),
            (lambda: TeamTask(), "No constructor defined for TeamTask"),
        ],
    )
    def test_argument_errors(self, call, error):
        with pytest.raises(TypeError) as raised:
            call()
        assert error in str(raised.value)

    def test_method_signatures(self):
        team = Team("t")
        board = team.task_board()
        assert team.add_member.__text_signature__ == "($self, member_id, role)"
        assert board.post.__text_signature__ == "($self, description, posted_by, assign_to=None)"
        assert board.reject.__doc__ == "Reject a task back to open (reviewer action). Returns True if found."


class TestTaskBoard:
    def test_a_fresh_board(self):
        board = Team("t").task_board()
        assert (len(board), board.stats()) == (0, (0, 0, 0, 0, 0))
        assert repr(board) == "TeamTaskBoard(total=0, open=0, in_progress=0, in_review=0, done=0, rejected=0)"
        assert board.claim("w") is None and board.get("task-1") is None
        assert (board.complete("task-1", "r"), board.approve("task-1"), board.reject("task-1")) == (False,) * 3
        assert board.by_status("done") == [] and board.by_assignee("w") == []

    def test_a_task_through_review(self):
        board = Team("t").task_board()
        assert (board.post("first", "lead"), board.post("second", "lead")) == ("task-1", "task-2")
        claimed = board.claim("w")
        assert (claimed.id, claimed.status, claimed.assigned_to, claimed.posted_by) == (
            "task-1",
            "in_progress",
            "w",
            "lead",
        )
        assert claimed.result is None and claimed.created_at <= claimed.updated_at
        assert board.approve("task-1") is False
        assert board.complete("task-1", "draft") is True
        assert board.stats() == (1, 0, 1, 0, 0)
        assert board.reject("task-1") is True
        rejected = board.get("task-1")
        # A rejected task keeps its result for the next attempt to see.
        assert (rejected.status, rejected.result) == ("rejected", "draft")
        again = board.claim("x")
        assert (again.id, again.status, again.assigned_to) == ("task-1", "in_progress", "x")
        board.complete("task-1", "final")
        assert board.approve("task-1") is True
        assert board.get("task-1").status == "done"
        assert [t.id for t in board.by_status("done")] == ["task-1"]
        assert [t.id for t in board.by_status("open")] == ["task-2"]
        assert [t.id for t in board.by_assignee("x")] == ["task-1"]
        assert board.stats() == (1, 0, 0, 1, 0) and len(board) == 2
        assert repr(board) == "TeamTaskBoard(total=2, open=1, in_progress=0, in_review=0, done=1, rejected=0)"

    def test_posting_with_an_assignee(self):
        board = Team("t").task_board()
        board.post("mine", "lead", assign_to="w")
        task = board.get("task-1")
        assert (task.status, task.assigned_to) == ("in_progress", "w")
        # Only a rejected assigned task is claimable.
        assert board.claim("other") is None

    def test_status_names_are_exact(self):
        board = Team("t").task_board()
        with pytest.raises(ValueError, match="^" + STATUS_ERROR.format("Done") + "$"):
            board.by_status("Done")

    def test_snapshots_and_lists_are_new_objects(self):
        board = Team("t").task_board()
        board.post("first", "lead")
        snapshot = board.claim("w")
        board.complete("task-1", "r")
        assert snapshot.status == "in_progress" and snapshot.result is None
        assert board.get("task-1").status == "in_review"
        assert board.by_status("in_review") is not board.by_status("in_review")
        with pytest.raises(AttributeError):
            snapshot.status = "done"

    @pytest.mark.parametrize(
        "description, shown",
        [
            ("a" * 60, '"' + "a" * 60 + '"'),
            ("a" * 61, '"' + "a" * 60 + '..."'),
            # "é" takes bytes 60 and 61: the cut falls before it.
            ("a" * 59 + "é" + "b", '"' + "a" * 59 + '..."'),
            ('say "hi"\n', '"say \\"hi\\"\\n"'),
        ],
    )
    def test_task_text_form(self, description, shown):
        board = Team("t").task_board()
        board.post(description, "lead")
        assert repr(board.get("task-1")) == f"TeamTask(id='task-1', status='open', description={shown})"
