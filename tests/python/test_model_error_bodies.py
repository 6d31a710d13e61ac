"""A model endpoint that fails with a body far larger than any error needs: the
model clients read its start and leave the rest unread, and the error a host sees
holds that start, cut, whatever the size of the body."""

import time

import pytest

from provider_agent import make_agent

# 32 MiB of error body, sent as it goes.
CHUNK = "x" * 65536
HUGE = {"endless": {"chunk": CHUNK, "times": 512}}
BOUND = 64 * 1024


def side_question(session):
    session.btw("what now?")


def prompt(session):
    session.send("what now?")


CASES = [
    # A side question is one complete call; a refused request is not repeated.
    pytest.param(side_question, [{"status": 400, **HUGE}], "(400 Bad Request): ", id="btw"),
    # A prompt streams; each overloaded answer is tried again at once, and the
    # last body goes into the error. The complete call it falls back to is refused.
    pytest.param(
        prompt,
        [{"status": 503, "headers": {"Retry-After": "0.01"}, **HUGE}] * 4 + [{"status": 400, **HUGE}],
        "Last status: 503 Service Unavailable Body: ",
        id="send",
    ),
]


@pytest.mark.parametrize(("call", "replies", "before_body"), CASES)
def test_an_error_holds_the_start_of_a_huge_body(scripted_provider, tmp_path, call, replies, before_body):
    session = make_agent(scripted_provider).session(str(tmp_path), circuit_breaker_threshold=1)
    scripted_provider.script(replies)
    with pytest.raises(RuntimeError) as raised:
        call(session)
    message = str(raised.value)
    assert len(message) < BOUND + 1000, len(message)
    assert message.split(before_body, 1)[1].startswith("x" * BOUND + "…")
    # Every answer's connection was given up before the body ended.
    deadline = time.monotonic() + 30
    while not all(r["client_gone"] for r in scripted_provider.requests()) and time.monotonic() < deadline:
        time.sleep(0.05)
    requests = scripted_provider.requests()
    assert len(requests) == len(replies)
    assert all(r["client_gone"] for r in requests), [r["bytes_sent"] for r in requests]
