"""Waiting for sub-agents in the orchestrator tests."""

import time


def wait_until(check, pause=0.01):
    """Polls `check` until it gives a true value (the test's time-out bounds it)."""
    while not (value := check()):
        time.sleep(pause)
    return value


def events_until_completed(stream):
    """Every event of `stream` up to and including "sub_agent_completed"."""
    events = []
    while not events or events[-1]["event_type"] != "sub_agent_completed":
        event = stream.recv(10_000)
        assert event is not None, events
        events.append(event)
    return events
