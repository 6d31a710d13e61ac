"""Every request a run sends is one its provider accepts, whatever the shape of the
conversation: the scripted provider refuses (and the suite fails) any request whose
tool calls and results do not pair up, that holds a message without content, or
that repeats a call id. These tests drive the conversations that used to break."""

import json

import pytest

from provider_agent import (  # noqa: F401
    MODELS,
    agent,
    answer,
    model_requests,
    provider_hcl,
    providers,
    providers_hcl,
    request_bodies,
    session,
)
from rir_uruz import Agent, SessionOptions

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


def anthropic_hcl(base_url):
    return f"""
default_model = "anthropic/claude-test"
providers {{
  name = "anthropic"
  api_key = "test-key"
  base_url = "{base_url}"
  models {{
    id = "claude-test"
  }}
}}
"""


def openai_text(text):
    return {"openai": {"text": text, "usage": {"prompt_tokens": 5, "completion_tokens": 1}}}


def anthropic_text(text):
    content = [{"type": "text", "text": text}] if text else []
    return {"anthropic": {"content": content, "usage": {"input_tokens": 5, "output_tokens": 1}}}


# protocol: (configuration, a text answer, the path of its model requests)
PROTOCOLS = {
    "openai": (provider_hcl, openai_text, "/chat/completions"),
    "anthropic": (anthropic_hcl, anthropic_text, "/messages"),
}


def protocol_session(provider, tmp_path, protocol, options=None):
    hcl, _, _ = PROTOCOLS[protocol]
    return Agent.create(hcl(provider.base_url)).session(str(tmp_path), options, permissive=True)


def model_bodies(provider, protocol):
    path = PROTOCOLS[protocol][2]
    return [json.loads(r["body"]) for r in provider.requests() if r["path"].endswith(path)]


def assistant_turns(body):
    return [m for m in body["messages"] if m["role"] == "assistant"]


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_an_empty_answer_is_continued_without_being_sent_back(scripted_provider, tmp_path, protocol):
    text = PROTOCOLS[protocol][1]
    session = protocol_session(scripted_provider, tmp_path, protocol)
    scripted_provider.script([text(""), text("Done.")])
    assert session.send("Do it").text == "Done."
    first, second = model_bodies(scripted_provider, protocol)
    assert "The task is not yet complete. Continue working." in json.dumps(second["messages"])
    assert assistant_turns(second) == []
    # The history keeps what the model answered, the empty answer too.
    history = session.history()
    assert [m["role"] for m in history] == ["user", "assistant", "user", "assistant"]
    assert history[1]["content"] == []


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_an_empty_final_answer_is_not_sent_with_the_next_prompt(scripted_provider, tmp_path, protocol):
    text = PROTOCOLS[protocol][1]
    options = SessionOptions()
    options.continuation_enabled = False
    session = protocol_session(scripted_provider, tmp_path, protocol, options)
    scripted_provider.script([text(""), text("Second answer.")])
    assert session.send("First").text == ""
    assert session.send("Second").text == "Second answer."
    second = model_bodies(scripted_provider, protocol)[1]
    assert assistant_turns(second) == []
    assert "First" in json.dumps(second["messages"]) and "Second" in json.dumps(second["messages"])


def text_block(value):
    return {"type": "text", "text": value}


def read_call(call_id, path=None):
    return {"type": "tool_use", "id": call_id, "name": "read", "input": {"file_path": path or f"{call_id}.txt"}}


def read_result(call_id, text=None):
    return {"type": "tool_result", "tool_use_id": call_id, "content": text or f"text of {call_id}", "is_error": False}


def tool_message(call_id):
    return {"role": "tool", "tool_call_id": call_id, "content": f"text of {call_id}"}


# A user message of a given history holding several blocks, one of them a tool
# result or more, and the request messages it becomes.
GROUPED = [
    pytest.param(
        [read_result("c1"), read_result("c2")],
        [tool_message("c1"), tool_message("c2")],
        id="two results",
    ),
    pytest.param(
        [read_result("c1"), read_result("c2"), text_block("and a note")],
        [tool_message("c1"), tool_message("c2"), {"role": "user", "content": "and a note"}],
        id="two results and a text",
    ),
    pytest.param(
        [read_result("c1"), text_block("one"), read_result("c2"), text_block("two")],
        [
            tool_message("c1"),
            tool_message("c2"),
            {"role": "user", "content": [{"type": "text", "text": "one"}, {"type": "text", "text": "two"}]},
        ],
        id="results between texts",
    ),
]


@pytest.mark.parametrize("grouped, sent", GROUPED)
def test_tool_results_given_together_become_one_tool_message_each(scripted_provider, session, grouped, sent):
    history = [
        {"role": "user", "content": [text_block("read both")]},
        {"role": "assistant", "content": [read_call("c1"), read_call("c2")]},
        {"role": "user", "content": grouped},
        {"role": "assistant", "content": [text_block("Both read.")]},
    ]
    scripted_provider.script([answer("ok")])
    assert session.send("and now?", history=history).text == "ok"
    messages = request_bodies(scripted_provider)[0]["messages"]
    calls = messages[2]
    assert [c["id"] for c in calls["tool_calls"]] == ["c1", "c2"]
    assert messages[3 : 3 + len(sent)] == sent
    assert [m["role"] for m in messages[3 + len(sent) :]] == ["assistant", "user"]


def user_text(value):
    return {"role": "user", "content": [text_block(value)]}


def assistant_text(value):
    return {"role": "assistant", "content": [text_block(value)]}


def calling(*call_ids):
    return {"role": "assistant", "content": [text_block("Reading.")] + [read_call(c) for c in call_ids]}


def result_message(call_id):
    return {"role": "user", "content": [read_result(call_id)]}


CLOSED = "Tool call was not completed: the conversation holds no result for it."


def closing(call_id):
    return {
        "role": "user",
        "content": [{"type": "tool_result", "tool_use_id": call_id, "content": CLOSED, "is_error": True}],
    }


# A history whose calls and results do not pair up, what it becomes, and the
# counts of the log line (calls closed, results left out).
UNPAIRED = [
    pytest.param(
        [user_text("read it"), calling("c1")],
        [user_text("read it"), calling("c1"), closing("c1")],
        (1, 0),
        id="a call unanswered at the end",
    ),
    pytest.param(
        [user_text("read it"), calling("c1"), user_text("never mind"), assistant_text("As you wish.")],
        [user_text("read it"), calling("c1"), closing("c1"), user_text("never mind"), assistant_text("As you wish.")],
        (1, 0),
        id="a call unanswered in the middle",
    ),
    pytest.param(
        [user_text("read both"), calling("c1", "c2"), result_message("c1"), assistant_text("Read.")],
        [user_text("read both"), calling("c1", "c2"), result_message("c1"), closing("c2"), assistant_text("Read.")],
        (1, 0),
        id="one of two calls answered",
    ),
    pytest.param(
        [user_text("hello"), result_message("c9"), assistant_text("Hi.")],
        [user_text("hello"), assistant_text("Hi.")],
        (0, 1),
        id="a result no call has",
    ),
]


def tool_messages(body):
    return [(m["tool_call_id"], m["content"]) for m in body["messages"] if m["role"] == "tool"]


def expected_tool_messages(history):
    return [(b["tool_use_id"], b["content"]) for m in history for b in m["content"] if b["type"] == "tool_result"]


@pytest.mark.parametrize("broken, repaired, counts", UNPAIRED)
def test_a_resumed_history_is_kept_as_stored_and_its_requests_pair_up(
    scripted_provider, agent, tmp_path, capfd, broken, repaired, counts
):
    from rir_uruz import FileSessionStore

    options = SessionOptions()
    options.session_store = FileSessionStore(str(tmp_path / "sessions"))
    options.session_id = "unpaired"
    session = agent.session(str(tmp_path), options, permissive=True)
    scripted_provider.script([answer("saved")])
    session.send("first")
    session.save()
    path = tmp_path / "sessions" / "unpaired.json"
    stored = json.loads(path.read_text())
    stored["messages"] = broken
    path.write_text(json.dumps(stored))

    resumed = agent.resume_session("unpaired", options)
    assert resumed.history() == broken
    # A prompt and a side question: each request pairs every call with a result
    # (the provider refuses any other, and the test with it).
    scripted_provider.script([answer("ok"), answer("aside")])
    assert resumed.send("go on").text == "ok"
    assert resumed.btw("and?").answer == "aside"
    for body in request_bodies(scripted_provider)[-2:]:
        assert tool_messages(body) == expected_tool_messages(repaired)
    assert (
        f"Session history for the request repaired: {counts[0]} tool calls without a result closed, "
        f"{counts[1]} tool results without their call left out"
    ) in capfd.readouterr().err
    # The history is the stored one with what the prompt added, and so is the file.
    history = resumed.history()
    assert history[: len(broken)] == broken
    assert [m["role"] for m in history[len(broken) :]] == ["user", "assistant"]
    resumed.save()
    assert json.loads(path.read_text())["messages"] == history


@pytest.mark.parametrize("broken, repaired, counts", UNPAIRED)
@pytest.mark.parametrize("method", ["send", "stream"])
def test_a_given_history_is_made_to_pair_up(scripted_provider, session, capfd, method, broken, repaired, counts):
    scripted_provider.script([answer("ok")])
    result = getattr(session, method)("go on", history=broken)
    if method == "stream":
        assert [e.event_type for e in result][-1] == "end"
    else:
        assert result.text == "ok"
    assert tool_messages(request_bodies(scripted_provider)[0]) == expected_tool_messages(repaired)
    assert (
        f"Given history repaired: {counts[0]} tool calls without a result closed, "
        f"{counts[1]} tool results without their call left out"
    ) in capfd.readouterr().err
    # The session's own history is not touched by a given one.
    assert session.history() == []


IMAGE = {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "iVBORw0KGgo="}}

# A stored conversation made by models of both protocols: an OpenAI-compatible
# server's call id with a dot and a colon, its reasoning text, a tool result of an
# empty text and an image, a picture sent with an empty prompt, and an answer of the
# messages protocol with its thinking, an empty text and its own call id.
STORED = [
    user_text("Look at the chart"),
    {"role": "assistant", "content": [read_call("functions.read:0")], "reasoning_content": "The chart first."},
    {
        "role": "user",
        "content": [
            {
                "type": "tool_result",
                "tool_use_id": "functions.read:0",
                "content": [text_block(""), IMAGE],
                "is_error": False,
            }
        ],
    },
    {"role": "user", "content": [IMAGE, text_block("")]},
    {
        "role": "assistant",
        "content": [text_block(""), read_call("toolu_01Bk")],
        "thinking_blocks": [{"type": "thinking", "thinking": "Now the notes.", "signature": "c2ln"}],
    },
    result_message("toolu_01Bk"),
    assistant_text("Both seen."),
]
# The ids each provider hands out: the first answer's, then the one after the switch.
HANDED_OUT = {
    "openai": ("call 0", "functions.read:1"),
    "zhipu": ("call 0", "functions.read:1"),
    "anthropic": ("toolu_01Live", "toolu_01Next"),
}


def reply(provider, text, call_id=None, reasoning=None):
    """An answer in the provider's wire format: its reasoning, a text (streamed as an
    empty text block before a call in the messages protocol) and a call of read."""
    if provider == "anthropic":
        content = [{"type": "thinking", "thinking": reasoning, "signature": "c2ln"}] if reasoning else []
        content.append(text_block(text))
        if call_id:
            content.append({"type": "tool_use", "id": call_id, "name": "read", "input": {"file_path": "a.txt"}})
        return {"anthropic": {"content": content, "usage": {"input_tokens": 5, "output_tokens": 1}}}
    body = {"text": text, "usage": {"prompt_tokens": 5, "completion_tokens": 1}}
    if reasoning:
        body["reasoning"] = reasoning
    if call_id:
        body["tool_calls"] = [{"id": call_id, "name": "read", "arguments": {"file_path": "a.txt"}}]
    return {"openai": body}


def result_text(content):
    if isinstance(content, str):
        return content
    return "".join(part.get("text", "") for part in content if isinstance(part, dict))


def sent_calls_and_results(body):
    """The calls of a request as (id, file read) and its results as (id, text), in order."""
    calls, results = [], []
    for m in body["messages"]:
        for c in m.get("tool_calls") or []:
            calls.append((c["id"], json.loads(c["function"]["arguments"])["file_path"]))
        if m["role"] == "tool":
            results.append((m["tool_call_id"], result_text(m["content"])))
        for block in m["content"] if isinstance(m["content"], list) else []:
            if block.get("type") == "tool_use":
                calls.append((block["id"], block["input"]["file_path"]))
            elif block.get("type") == "tool_result":
                results.append((block["tool_use_id"], result_text(block["content"])))
    return calls, results


def sent_call_ids(body):
    """The call ids of a request, in order, and the ids its results answer."""
    calls, results = sent_calls_and_results(body)
    return [i for i, _ in calls], [i for i, _ in results]


def history_call_ids(history):
    return [b["id"] for m in history for b in m["content"] if b["type"] == "tool_use"]


SWITCHES = [(a, b) for a in MODELS for b in MODELS if a != b]


@pytest.mark.parametrize("before, after", SWITCHES, ids=lambda p: p)
def test_after_a_switch_of_model_the_new_provider_takes_every_request(providers, tmp_path, before, after):
    from rir_uruz import FileSessionStore

    (tmp_path / "a.txt").write_text("alpha\n")
    agent = Agent.create(providers_hcl(providers))
    options = SessionOptions()
    options.session_store = FileSessionStore(str(tmp_path / "sessions"))
    options.session_id = "switched"
    options.model = MODELS[before]
    agent.session(str(tmp_path), options).save()
    path = tmp_path / "sessions" / "switched.json"
    stored = json.loads(path.read_text())
    stored["messages"] = STORED
    path.write_text(json.dumps(stored))

    session = agent.resume_session("switched", options)
    first, second = HANDED_OUT[before][0], HANDED_OUT[after][1]
    providers[before].script([reply(before, "", first, reasoning="Read it."), reply(before, "Read.")])
    assert session.send("Read a.txt").text == "Read."
    assert session.send(f"/model {MODELS[after]}").text == f"Switching model to: {MODELS[after]}"
    providers[after].script([reply(after, "", second, reasoning="Again."), reply(after, "Done.")])
    assert session.send("Read it again").text == "Done."

    # Every request of both was taken (the suite fails on one refused). The new
    # provider got each call with its result under one id of a form it takes.
    made = ["functions.read:0", "toolu_01Bk", first, second]
    if after == "anthropic":
        made = [id.replace(".", "_").replace(":", "_").replace(" ", "_") for id in made]
    for body in model_requests(providers[after]):
        calls, results = sent_call_ids(body)
        assert calls == results == made[: len(calls)]
    assert len(calls) == 4
    # The history and the saved session keep the ids as the models handed them out.
    assert history_call_ids(session.history()) == ["functions.read:0", "toolu_01Bk", first, second]
    session.save()
    assert history_call_ids(json.loads(path.read_text())["messages"]) == history_call_ids(session.history())


def reads_reply(provider, calls):
    """An answer of the provider's wire format asking for a read of each (id, file)."""
    if provider == "anthropic":
        content = [{"type": "tool_use", "id": i, "name": "read", "input": {"file_path": f}} for i, f in calls]
        return {"anthropic": {"content": content, "usage": {"input_tokens": 5, "output_tokens": 1}}}
    asked = [{"id": i, "name": "read", "arguments": {"file_path": f}} for i, f in calls]
    return {"openai": {"tool_calls": asked, "usage": {"prompt_tokens": 5, "completion_tokens": 1}}}


def text_reply(provider, text):
    return anthropic_text(text) if provider == "anthropic" else openai_text(text)


def answered_files(body, texts):
    """Each call's wire id with the file it read and the file whose text its result holds."""
    calls, results = sent_calls_and_results(body)
    holding = {}
    for wire, text in results:
        holding.setdefault(wire, []).extend(f for f, t in texts.items() if t in text)
    return [(wire, path, holding.get(wire)) for wire, path in calls]


FILE_TEXTS = {"a.txt": "alpha", "b.txt": "beta", "c.txt": "gamma"}


@pytest.mark.parametrize("name", MODELS)
def test_calls_that_share_an_id_each_get_their_own_result(providers, tmp_path, name):
    # A server that numbers the calls of each answer from 0: two calls with one id
    # in an answer, the same id in the next one.
    for path, text in FILE_TEXTS.items():
        (tmp_path / path).write_text(text + "\n")
    options = SessionOptions()
    options.model = MODELS[name]
    session = Agent.create(providers_hcl(providers)).session(str(tmp_path), options, permissive=True)
    providers[name].script(
        [
            reads_reply(name, [("0", "a.txt"), ("0", "b.txt")]),
            reads_reply(name, [("0", "c.txt")]),
            text_reply(name, "Read."),
            text_reply(name, "Still read."),
        ]
    )
    assert session.send("Read the files").text == "Read."
    # The next prompt sends the history as the session keeps it.
    assert session.send("And now?").text == "Still read."

    # Every request was taken (the suite fails on one refused), and each result went
    # out with the id of the call that it answers.
    bodies = model_requests(providers[name])
    assert len(bodies) == 4
    assert answered_files(bodies[-1], FILE_TEXTS) == [
        ("0", "a.txt", ["a.txt"]),
        ("0_2", "b.txt", ["b.txt"]),
        ("0_3", "c.txt", ["c.txt"]),
    ]
    for body in bodies[1:]:
        assert all([path] == holding for _, path, holding in answered_files(body, FILE_TEXTS))
    # The history keeps the ids as the model handed them out.
    assert history_call_ids(session.history()) == ["0", "0", "0"]


# Calls sharing an id, and their results given together out of order: the k-th
# result with an id answers the k-th call with it.
SHARED_ID_HISTORY = [
    user_text("Read them"),
    {"role": "assistant", "content": [read_call("0", "a.txt"), read_call("x", "c.txt"), read_call("0", "b.txt")]},
    {"role": "user", "content": [read_result("x", "gamma"), read_result("0", "alpha"), read_result("0", "beta")]},
    assistant_text("All three read."),
]


@pytest.mark.parametrize("name", MODELS)
def test_results_given_out_of_order_answer_the_calls_sharing_their_id_in_order(providers, tmp_path, name):
    options = SessionOptions()
    options.model = MODELS[name]
    session = Agent.create(providers_hcl(providers)).session(str(tmp_path), options, permissive=True)
    providers[name].script([text_reply(name, "ok")])
    assert session.send("and now?", history=SHARED_ID_HISTORY).text == "ok"
    (body,) = model_requests(providers[name])
    assert answered_files(body, FILE_TEXTS) == [
        ("0", "a.txt", ["a.txt"]),
        ("x", "c.txt", ["c.txt"]),
        ("0_2", "b.txt", ["b.txt"]),
    ]
    _, results = sent_calls_and_results(body)
    assert [wire for wire, _ in results] == ["x", "0", "0_2"]
