"""The exact bytes of the model requests a session sends: a tool-bearing session
through one tool call, and runs on given histories (long, of every block kind, and
with values at the edges of what a history may hold), against bodies recorded in
request_bodies.json. The system prompt's text is left out of the comparison; its
place in the body is kept.

To record the bodies again after a deliberate change of the wire format:
    URUZ_RECORD_BODIES=1 python3 -m pytest tests/python/test_request_bodies.py
"""

import json
import os

import pytest

from provider_agent import agent, answer, session, tool_call  # noqa: F401  # noqa: F401

RECORDED = os.path.join(os.path.dirname(__file__), "request_bodies.json")
SYSTEM_HEAD = '{"messages":[{"content":'


def without_system_text(body: str) -> str:
    """The body with the system message's text replaced by an empty string."""
    assert body.startswith(SYSTEM_HEAD), body[:80]
    _, end = json.JSONDecoder().raw_decode(body, len(SYSTEM_HEAD))
    assert body[end:].startswith(',"role":"system"}')
    return SYSTEM_HEAD + '""' + body[end:]


def text(value):
    return {"type": "text", "text": value}


def user(*blocks):
    return {"role": "user", "content": list(blocks)}


def assistant(*blocks, **extra):
    return {"role": "assistant", "content": list(blocks), **extra}


def tool_use(call_id, name, arguments):
    return {"type": "tool_use", "id": call_id, "name": name, "input": arguments}


def tool_result(call_id, content, **extra):
    return {"type": "tool_result", "tool_use_id": call_id, "content": content, **extra}


IMAGE = {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "iVBORw0KGgo="}}
ARGUMENTS = {
    "path": "src/\u00e9t\u00e9.txt",
    "count": 3,
    "negative": -7,
    "largest": 2**64 - 1,
    "smallest": -(2**63),
    "zero": 0,
    "ratio": 0.1,
    "big": 1e300,
    "tiny": 5e-324,
    "minus_zero": -0.0,
    "whole": 2.0,
    "flags": [True, False, None],
    "nested": {"z": [], "a": {}, "m": [[1, [2, [3]]]]},
    "\u2603 key": "\U0001f600",
}
# Texts a writer must escape or pass through exactly.
AWKWARD = (
    'quote " backslash \\ slash / nul \x00 bell \x07 tab \t line\nfeed \x1f del \x7f \u2028 \ud7ff \ue000 \U0010ffff'
)

RICH = [
    user(text("Read the notes, please: " + AWKWARD)),
    assistant(text("Reading them."), tool_use("c1", "read", ARGUMENTS), reasoning_content="the notes first"),
    user(tool_result("c1", "line one\nline two", is_error=False)),
    assistant(text("Now two at once."), tool_use("c2", "ls", {}), tool_use("c3", "grep", {"pattern": "a|b"})),
    user(tool_result("c2", [text("a.txt"), IMAGE, text("b.txt")], is_error=None)),
    user(tool_result("c3", "no match", is_error=True)),
    user(tool_result("c4", [])),
    user(IMAGE, text("and this picture?")),
    user(IMAGE),
    assistant(text("One "), text("and two."), thinking_blocks=[{"type": "thinking", "thinking": "hm", "n": 1}]),
    assistant(text("Plain."), reasoning_content=None),
    {"role": "user", "content": [], "ignored": {"x": 1}},
    ["assistant", [text("written as an array")], "because"],
    ["user", [text("with thinking blocks")], None, []],
    user(text("")),
] + [user(text(f"question {i} " + "x" * 150)) if i % 2 == 0 else assistant(text(f"answer {i}")) for i in range(40)]


# Values the history's JSON form holds in another form: non-string keys become
# their JSON names and subclasses of the built-in types convert as their base.
# (Integers beyond 64 bits are refused; see test_session_prompt.py.)
class Text(str):
    pass


class Number(int):
    pass


class Record(dict):
    pass


class Items(list):
    pass


EDGES = [
    assistant(
        tool_use(
            "e1",
            "n",
            {
                1: "one",
                None: "null",
                False: "f",
                2.5: "f",
                "tuple": (1, (2, 3)),
                "number": Number(5),
                "text": Text("sub"),
            },
        )
    ),
    Record(user(text(Text("from a subclass")))),
    user(*Items([text("items")])),
    assistant(tool_use("e2", "n", {1: "int key first", "1": "str key last"})),
]

HISTORIES = {"long history of every block kind": RICH, "edge values": EDGES, "empty history": []}
# The long history keeps messages without content (an empty list, an empty text)
# to show how each is written; a provider would refuse them.
HISTORY_NAMES = [
    pytest.param(name, marks=pytest.mark.invalid_requests("messages without content")) if history is RICH else name
    for name, history in HISTORIES.items()
]


def sent_bodies(provider, since=0):
    return [without_system_text(r["body"]) for r in provider.requests()[since:]]


def recorded():
    with open(RECORDED, encoding="utf-8") as f:
        return json.load(f)


def check_or_record(name, bodies):
    if os.environ.get("URUZ_RECORD_BODIES"):
        table = recorded() if os.path.exists(RECORDED) else {}
        table[name] = bodies
        with open(RECORDED, "w", encoding="utf-8") as f:
            json.dump(table, f, indent=1, sort_keys=True)
            f.write("\n")
        return
    want = recorded()[name]
    assert len(bodies) == len(want)
    for got, expected in zip(bodies, want, strict=True):
        assert got == expected


def test_a_tool_call_sends_the_recorded_bodies(scripted_provider, session, tmp_path):
    (tmp_path / "small.txt").write_text("one\ntwo\nthree\n")
    scripted_provider.script([tool_call("read", {"file_path": "small.txt"}), answer("Done.")])
    assert session.send("Read small.txt").text == "Done."
    check_or_record("one tool call", sent_bodies(scripted_provider))


@pytest.mark.parametrize("name", HISTORY_NAMES)
@pytest.mark.parametrize("method", ["send", "stream"])
def test_a_given_history_sends_the_recorded_body(scripted_provider, session, name, method):
    scripted_provider.script([answer("ok")])
    result = getattr(session, method)("go on", history=HISTORIES[name])
    if method == "stream":
        assert [e.event_type for e in result][-1] == "end"
    check_or_record(name, sent_bodies(scripted_provider))
