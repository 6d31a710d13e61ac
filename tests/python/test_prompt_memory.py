"""The memory a large prompt takes on its way to the model request, measured in a
child interpreter against the scripted provider: the prompt of send() and
stream(), and a large item of a given history, are held a few times at most, not
once for every step of the way."""

import textwrap

import pytest

from provider_agent import answer, provider_hcl
from sanitizer_support import CHILD_MEMORY, assert_memory_below

SIZE = 48 << 20

ROADS = {
    "send": "session.send(big)",
    "stream": "for _ in session.stream(big):\n    pass",
    "history": 'session.send("go", history=[{"role": "user", "content": [{"type": "text", "text": big}]}])',
}

# Copies of the text at the peak: the run's prompt, its message and the request
# body (and, streamed, the start event on its way to Python); a given history
# item is moved into the run and only written onto the body besides.
BOUNDS = {"send": 5, "stream": 5, "history": 3.5}


@pytest.mark.parametrize("road", sorted(ROADS))
def test_a_large_prompt_is_held_a_few_times_on_its_way_to_the_request(fresh_python, scripted_provider, tmp_path, road):
    scripted_provider.script([answer("warm"), answer("warm"), answer("ok")])
    out = fresh_python(
        CHILD_MEMORY
        + textwrap.dedent(f"""
        from rir_uruz import Agent
        session = Agent.create({provider_hcl(scripted_provider.base_url)!r}).session({str(tmp_path)!r})
        session.send("warm up", history=[])
        list(session.stream("warm up", history=[]))
        big = "x" * {SIZE}
        before = reset_peak()
        """)
        + ROADS[road]
        + textwrap.dedent("""
        print((kib("VmHWM") - before) * 1024)
        """)
    )
    body = scripted_provider.requests()[-1]["body"]
    assert "x" * 1000 in body and len(body) > SIZE
    grown = int(out.split()[-1])
    assert_memory_below(grown, BOUNDS[road] * SIZE, f"{road}: {grown / SIZE:.2f} times the prompt")
