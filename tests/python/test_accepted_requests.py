"""Every request a run sends is one its provider accepts, whatever the shape of the
conversation: the scripted provider refuses (and the suite fails) any request whose
tool calls and results do not pair up, that holds a message without content, or
that repeats a call id. These tests drive the conversations that used to break."""

import json

import pytest

from provider_agent import agent, answer, request_bodies, session  # noqa: F401
from rir_uruz import SessionOptions

SUMMARY_ASKED = "Summarise the conversation below"
# Turn requests offer tools; the summary request offers none.
TURN_REQUEST = '"tools":'


def calls_answer(turn, count, prompt_tokens):
    """An answer asking for `count` reads at once."""
    calls = [{"id": f"c{turn}_{k}", "name": "read", "arguments": {"file_path": "a.txt"}} for k in range(count)]
    return {
        "openai": {"tool_calls": calls, "usage": {"prompt_tokens": prompt_tokens, "completion_tokens": 1}},
        "when": TURN_REQUEST,
    }


def summary_requests(provider):
    return [b for b in request_bodies(provider) if SUMMARY_ASKED in json.dumps(b["messages"])]


# Calls per answer, repeated turn after turn.
CALL_PATTERNS = [[1], [2], [3], [2, 1, 1], [3, 1], [1, 2]]


@pytest.mark.parametrize("pattern", CALL_PATTERNS, ids=lambda p: "-".join(map(str, p)))
def test_compaction_keeps_every_call_with_its_results(scripted_provider, agent, tmp_path, pattern):
    (tmp_path / "a.txt").write_text("alpha\n")
    options = SessionOptions()
    options.auto_compact = True
    session = agent.session(str(tmp_path), options, permissive=True)
    turns = 24
    # Every answer reports a context nearly full, so each turn with more than 30
    # messages is compacted: the cuts fall at every place the pattern offers.
    replies = [calls_answer(t, pattern[t % len(pattern)], 190_000) for t in range(turns)]
    replies.append({**answer("All read."), "when": TURN_REQUEST})
    replies += [{**answer("summary so far"), "when": SUMMARY_ASKED}] * turns
    scripted_provider.script(replies)

    assert session.send("Read a.txt again and again").text == "All read."
    assert len(summary_requests(scripted_provider)) >= 2
    history = session.history()
    assert any("[Context Summary:" in json.dumps(m) for m in history)
