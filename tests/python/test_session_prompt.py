"""Session prompting through the scripted provider: send, stream, the attachment
forms, side questions, cancel and save."""

import base64
import json
import threading
import time

import pytest

from provider_agent import (  # noqa: F401
    agent,
    answer,
    provider_hcl,
    request_bodies,
    session,
    tool_call,
    wait_for_requests,
)
from rir_uruz import AgentResult, BtwResult, EventStream


def user_message(text):
    return {"role": "user", "content": [{"type": "text", "text": text}]}


def assistant_message(text):
    return {"role": "assistant", "content": [{"type": "text", "text": text}]}


def messages_text(body):
    return json.dumps(body["messages"])


def last_user_text(body):
    return [m["content"] for m in body["messages"] if m["role"] == "user"][-1]


class TestSend:
    def test_result_and_history_of_an_answer_without_tools(self, scripted_provider, session):
        scripted_provider.script([answer("The answer.\nSecond line", prompt_tokens=11, completion_tokens=4)])
        assert session.history() == []
        result = session.send("What is it?")
        assert isinstance(result, AgentResult)
        assert (result.text, result.tool_calls_count) == ("The answer.\nSecond line", 0)
        assert (result.prompt_tokens, result.completion_tokens, result.total_tokens) == (11, 4, 15)
        assert str(result) == "The answer.\nSecond line"
        assert repr(result) == 'AgentResult(text="The answer.\\nSecond line", tool_calls=0, tokens=15)'
        history = session.history()
        assert history == [user_message("What is it?"), assistant_message("The answer.\nSecond line")]
        assert all("reasoning_content" not in m for m in history)
        # A copy: changing it leaves the session alone.
        history.clear()
        assert len(session.history()) == 2

    def test_a_tool_call_counts_and_its_result_enters_the_history(self, scripted_provider, session, tmp_path):
        (tmp_path / "notes.txt").write_text("needle in the file\n")
        scripted_provider.script([tool_call("read", {"file_path": "notes.txt"}), answer("Read it.")])
        result = session.send("Read notes.txt")
        assert (result.text, result.tool_calls_count) == ("Read it.", 1)
        roles = [m["role"] for m in session.history()]
        assert roles == ["user", "assistant", "user", "assistant"]
        tool_result = session.history()[2]["content"][0]
        assert tool_result["type"] == "tool_result" and tool_result["tool_use_id"] == "call-1"
        # The second model call saw the file's content.
        assert "needle in the file" in messages_text(request_bodies(scripted_provider)[1])

    def test_the_next_prompt_continues_the_history(self, scripted_provider, session):
        scripted_provider.script([answer("first answer"), answer("second answer")])
        session.send("first question")
        session.send("second question")
        second = messages_text(request_bodies(scripted_provider)[1])
        assert "first question" in second and "first answer" in second
        assert len(session.history()) == 4

    def test_a_given_history_replaces_the_conversation_and_leaves_the_session_alone(self, scripted_provider, session):
        scripted_provider.script([answer("own"), answer("from the given"), answer("from nothing")])
        session.send("own question")
        before = session.history()
        given = [user_message("earlier question"), assistant_message("earlier answer")]
        assert session.send("follow-up", history=given).text == "from the given"
        assert session.send("alone", []).text == "from nothing"
        assert session.history() == before
        bodies = request_bodies(scripted_provider)
        assert "earlier answer" in messages_text(bodies[1]) and "own question" not in messages_text(bodies[1])
        empty_run = messages_text(bodies[2])
        assert "alone" in empty_run and "own question" not in empty_run and "earlier" not in empty_run

    def test_a_history_subclass_of_list_is_accepted(self, scripted_provider, session):
        class History(list):
            pass

        scripted_provider.script([answer("ok")])
        assert session.send("q", History([user_message("before")])).text == "ok"
        assert "before" in messages_text(request_bodies(scripted_provider)[0])

    def test_a_slash_command_answers_without_the_model(self, scripted_provider, session):
        result = session.send("  /help")
        assert result.text.startswith("/btw \u2014 Ask a side question")
        assert result.total_tokens == 0
        assert request_bodies(scripted_provider) == []

    def test_an_engine_failure_raises_with_the_run_error(self, scripted_provider, agent, tmp_path):
        session = agent.session(str(tmp_path), circuit_breaker_threshold=1)
        scripted_provider.script([{"status": 400, "json": {"error": {"message": "bad request"}}}] * 2)
        with pytest.raises(RuntimeError, match="^Agent execution failed: ") as raised:
            session.send("q")
        assert "bad request" in str(raised.value)


HEL_EVENT = {"data": {"choices": [{"delta": {"content": "Hel"}}]}}
HEL_BYTES = len("data: " + json.dumps(HEL_EVENT["data"], separators=(",", ":")) + "\n\n")
# Answers that stop after "Hel": the server closes a body framed by nothing but the
# connection, without a finish reason, usage or [DONE]; or a chunked body breaks off.
CUT_OFF = [
    pytest.param({"sse": [HEL_EVENT], "close_delimited": True}, id="closed without an end mark"),
    pytest.param({"sse": [HEL_EVENT, HEL_EVENT], "drop_after": HEL_BYTES + 5}, id="chunked body dropped"),
]


class TestCutOffAnswers:
    @pytest.mark.parametrize("cut", CUT_OFF)
    def test_is_retried_like_a_dropped_connection(self, scripted_provider, session, cut):
        scripted_provider.script([cut, answer("Hello")])
        assert session.send("q").text == "Hello"
        assert len(request_bodies(scripted_provider)) == 2
        assert session.history()[-1] == assistant_message("Hello")

    @pytest.mark.parametrize("cut", CUT_OFF)
    def test_is_never_taken_as_the_answer(self, scripted_provider, agent, tmp_path, cut):
        session = agent.session(str(tmp_path), circuit_breaker_threshold=1)
        scripted_provider.script([cut])
        with pytest.raises(RuntimeError, match="Stream ended without final response"):
            session.send("q")
        assert session.history() == []


HISTORY_ERRORS = [
    ("tuple", (user_message("x"),), TypeError, "argument 'history': 'tuple' object cannot be converted to 'PyList'"),
    ("dict", {"role": "user"}, TypeError, "argument 'history': 'dict' object cannot be converted to 'PyList'"),
    ("missing role", [{"content": []}], TypeError, "^Invalid history format: .*role"),
    ("bad role type", [{"role": 5, "content": []}], TypeError, "^Invalid history format: "),
    ("bad block", [{"role": "user", "content": [{"type": "nope"}]}], TypeError, "^Invalid history format: "),
    (
        "NaN",
        [{"role": "user", "content": [{"type": "text", "text": float("nan")}]}],
        TypeError,
        "^Invalid history format: ",
    ),
    ("bytes", [{"role": "user", "content": b"raw"}], TypeError, "Object of type bytes is not JSON serializable"),
]


def deeply_nested(levels):
    value = {}
    for _ in range(levels):
        value = {"a": value}
    return value


def calling_with(arguments):
    return [{"role": "assistant", "content": [{"type": "tool_use", "id": "c", "name": "n", "input": arguments}]}]


def circular():
    items = []
    items.append(items)
    return [{"role": "user", "content": items}]


# The whole text of each refusal; a position counts in the history's JSON text.
HISTORY_REFUSAL_TEXTS = [
    ("missing role", [{"content": []}], TypeError, "Invalid history format: missing field `role` at line 1 column 15"),
    (
        "role not a str",
        [{"role": 5, "content": []}],
        TypeError,
        "Invalid history format: invalid type: integer `5`, expected a string at line 1 column 11",
    ),
    (
        "unknown block",
        [{"role": "user", "content": [{"type": "nope"}]}],
        TypeError,
        "Invalid history format: unknown variant `nope`, expected one of `text`, `image`, `tool_use`, `tool_result`"
        " at line 1 column 45",
    ),
    (
        "text not a str",
        [user_message(5)],
        TypeError,
        "Invalid history format: invalid type: integer `5`, expected a string at line 1 column 57",
    ),
    (
        "content a str",
        [{"role": "user", "content": "hi"}],
        TypeError,
        'Invalid history format: invalid type: string "hi", expected a sequence at line 1 column 33',
    ),
    (
        "message not a record",
        [5],
        TypeError,
        "Invalid history format: invalid type: integer `5`, expected struct Message at line 1 column 2",
    ),
    (
        "array form too long",
        [["user", [], None, None, 1]],
        TypeError,
        "Invalid history format: invalid length 5, expected fewer elements in array at line 1 column 27",
    ),
    (
        "is_error a str",
        [{"role": "user", "content": [{"type": "tool_result", "tool_use_id": "c", "content": "x", "is_error": "no"}]}],
        TypeError,
        'Invalid history format: invalid type: string "no", expected a boolean at line 1 column 107',
    ),
    ("NaN text", [user_message(float("nan"))], TypeError, "Invalid history format: expected value at line 1 column 56"),
    (
        "infinite argument",
        calling_with(float("inf")),
        TypeError,
        "Invalid history format: expected value at line 1 column 90",
    ),
    (
        "integer beyond a double",
        calling_with(10**400),
        OverflowError,
        "int out of the 64-bit range of JSON numbers: 1" + "0" * 39 + "... (401 digits)",
    ),
    (
        "integer one past 64 bits",
        calling_with({"above": 2**64}),
        OverflowError,
        "int out of the 64-bit range of JSON numbers: 18446744073709551616",
    ),
    (
        "integer one below 64 bits",
        calling_with([-(2**63) - 1]),
        OverflowError,
        "int out of the 64-bit range of JSON numbers: -9223372036854775809",
    ),
    (
        "lone surrogate",
        [user_message("a\ud800b")],
        TypeError,
        "Invalid history format: lone leading surrogate in hex escape at line 1 column 64",
    ),
    (
        "lone surrogate key",
        calling_with({"\udc00": 1}),
        TypeError,
        "Invalid history format: lone trailing surrogate in hex escape at line 1 column 98",
    ),
    (
        "nested too deeply for the reader",
        calling_with(deeply_nested(126)),
        TypeError,
        "Invalid history format: recursion limit exceeded at line 1 column 834",
    ),
    (
        "nested too deeply for json.dumps",
        calling_with(deeply_nested(5000)),
        RecursionError,
        "maximum recursion depth exceeded while encoding a JSON object",
    ),
    ("circular", circular(), ValueError, "Circular reference detected"),
    ("bytes", [{"role": "user", "content": b"raw"}], TypeError, "Object of type bytes is not JSON serializable"),
    ("object argument", calling_with(object()), TypeError, "Object of type object is not JSON serializable"),
    ("tuple key", calling_with({(1,): 2}), TypeError, "keys must be str, int, float, bool or None, not tuple"),
]


class TestHistoryArgument:
    @pytest.mark.parametrize("case,history,error,text", HISTORY_ERRORS, ids=[c[0] for c in HISTORY_ERRORS])
    @pytest.mark.parametrize("method", ["send", "stream", "send_with_attachments", "stream_with_attachments"])
    def test_refused_before_the_engine_is_called(self, scripted_provider, session, method, case, history, error, text):
        call = getattr(session, method)
        args = ("prompt", []) if "attachments" in method else ("prompt",)
        with pytest.raises(error, match=text):
            call(*args, history=history)
        assert session.history() == []
        assert scripted_provider.requests() == []

    @pytest.mark.parametrize(
        "case,history,error,text", HISTORY_REFUSAL_TEXTS, ids=[c[0] for c in HISTORY_REFUSAL_TEXTS]
    )
    def test_refusal_texts(self, scripted_provider, session, case, history, error, text):
        with pytest.raises(error) as raised:
            session.send("prompt", history=history)
        assert type(raised.value) is error and str(raised.value) == text
        assert scripted_provider.requests() == []

    def test_invalid_format_names_the_position(self, session):
        with pytest.raises(TypeError, match=r"^Invalid history format: .* at line \d+ column \d+"):
            session.send("q", [{"role": "user"}])

    def test_prompt_must_be_a_str(self, session):
        with pytest.raises(TypeError, match="prompt"):
            session.send(5)


PNG = b"\x89PNG\r\n\x1a\n" + bytes(range(40))
PNG_BASE64 = base64.b64encode(PNG).decode()

ATTACHMENT_ERRORS = [
    ("attachments a str", "image", TypeError, "^argument 'attachments': Can't extract `str` to `Vec`$"),
    ("attachments not a sequence", 5, TypeError, "argument 'attachments'"),
    ("item not a dict", ["image"], TypeError, "argument 'attachments'"),
    ("no data", [{"media_type": "image/png"}], ValueError, "^Attachment missing 'data' field$"),
    ("data a str", [{"data": "abc", "media_type": "image/png"}], TypeError, "^Can't extract `str` to `Vec`$"),
    ("data not a sequence", [{"data": 5, "media_type": "image/png"}], TypeError, "int"),
    ("byte out of range", [{"data": [1, 256], "media_type": "image/png"}], OverflowError, "out of range"),
    ("byte not an int", [{"data": [1, "x"], "media_type": "image/png"}], TypeError, "str"),
    ("no media type", [{"data": PNG}], ValueError, "^Attachment missing 'media_type' field$"),
    ("media type not a str", [{"data": PNG, "media_type": 3}], TypeError, "int"),
    # The first bad attachment stops the conversion, whatever follows.
    ("second one bad", [{"data": PNG, "media_type": "image/png"}, {"data": PNG}], ValueError, "media_type"),
]


class TestAttachments:
    @pytest.mark.parametrize("case,attachments,error,text", ATTACHMENT_ERRORS, ids=[c[0] for c in ATTACHMENT_ERRORS])
    @pytest.mark.parametrize("method", ["send_with_attachments", "stream_with_attachments"])
    def test_refused_before_the_engine_is_called(
        self, scripted_provider, session, method, case, attachments, error, text
    ):
        with pytest.raises(error, match=text):
            getattr(session, method)("look", attachments)
        assert scripted_provider.requests() == []

    def test_history_type_is_checked_before_the_attachments_convert(self, session):
        with pytest.raises(TypeError, match="history"):
            session.send_with_attachments("look", [{"media_type": "image/png"}], history=(1,))

    @pytest.mark.parametrize("data", [PNG, bytearray(PNG), list(PNG)], ids=["bytes", "bytearray", "list"])
    def test_one_image_block_reaches_the_model(self, scripted_provider, session, data):
        scripted_provider.script([answer("A picture.")])
        result = session.send_with_attachments(
            "What is this?", [{"data": data, "media_type": "image/png", "ignored": 1}]
        )
        assert result.text == "A picture."
        body = messages_text(request_bodies(scripted_provider)[0])
        assert body.count(PNG_BASE64) == 1 and "image/png" in body and "What is this?" in body
        first = session.history()[0]
        assert [b["type"] for b in first["content"]] == ["image", "text"]
        assert first["content"][0]["source"]["data"] == PNG_BASE64

    def test_an_empty_list_sends_the_text_alone(self, scripted_provider, session):
        scripted_provider.script([answer("No picture.")])
        assert session.send_with_attachments("Nothing attached", []).text == "No picture."
        assert [b["type"] for b in session.history()[0]["content"]] == ["text"]

    def test_streamed_with_a_history_leaving_the_session_alone(self, scripted_provider, session):
        scripted_provider.script([answer("Streamed picture.")])
        stream = session.stream_with_attachments(
            "Describe", [{"data": PNG, "media_type": "image/png"}], [user_message("earlier")]
        )
        assert isinstance(stream, EventStream)
        events = list(stream)
        assert events[-1].event_type == "end" and events[-1].text == "Streamed picture."
        body = messages_text(request_bodies(scripted_provider)[0])
        assert PNG_BASE64 in body and "earlier" in body
        assert session.history() == []


class TestStream:
    def test_stream_leaves_the_history_unchanged(self, scripted_provider, session):
        scripted_provider.script([answer("streamed", pieces=["str", "eamed"])])
        events = list(session.stream("go"))
        assert "".join(e.text for e in events if e.event_type == "text_delta") == "streamed"
        assert session.history() == []

    def test_stream_with_a_history(self, scripted_provider, session):
        scripted_provider.script([answer("ok")])
        list(session.stream("go", history=[user_message("remember this")]))
        assert "remember this" in messages_text(request_bodies(scripted_provider)[0])


class TestBtw:
    def test_answer_and_usage_without_touching_the_history(self, scripted_provider, session):
        scripted_provider.script([answer("main answer"), answer("side answer", prompt_tokens=20, completion_tokens=5)])
        session.send("main question")
        before = session.history()
        result = session.btw("  what did I ask?  ")
        assert isinstance(result, BtwResult)
        assert (result.question, result.answer) == ("what did I ask?", "side answer")
        assert (result.prompt_tokens, result.completion_tokens, result.total_tokens) == (20, 5, 25)
        assert str(result) == "side answer"
        assert session.history() == before
        side = request_bodies(scripted_provider)[1]
        assert "main question" in messages_text(side) and "what did I ask?" in messages_text(side)
        assert not side.get("tools")

    def test_an_empty_question_fails(self, scripted_provider, session):
        with pytest.raises(RuntimeError, match="^btw query failed: "):
            session.btw("   ")
        assert scripted_provider.requests() == []

    def test_btw_as_a_slash_command(self, scripted_provider, session):
        scripted_provider.script([answer("side by slash")])
        assert session.send("/btw anything new?").text == "side by slash"
        assert session.history() == []


class Canceller:
    """Cancels the session's prompts from a thread of its own once the provider has
    received `requests` requests."""

    def __init__(self, provider, session, requests):
        self.outcome = {}

        def cancel():
            wait_for_requests(provider, requests)
            self.outcome["cancelled"] = session.cancel()

        self.thread = threading.Thread(target=cancel)
        self.thread.start()

    def cancelled(self):
        """What `cancel` answered, once the thread has ended."""
        self.thread.join(30)
        return self.outcome.get("cancelled")


class TestCancel:
    def test_idle_session_has_nothing_to_cancel(self, session):
        assert session.cancel() is False

    def test_cancel_from_a_second_thread_stops_send(self, scripted_provider, session):
        # The reply arrives only after a long pause: the run is waiting on the model.
        scripted_provider.script([answer("too late", delay_ms=3000)])
        canceller = Canceller(scripted_provider, session, 1)
        with pytest.raises(RuntimeError, match="^Agent execution failed: "):
            session.send("slow question")
        assert canceller.cancelled() is True
        assert session.cancel() is False

    def test_cancel_ends_the_scheduled_prompts_of_a_send_and_the_rest_stay_due(self, scripted_provider, session):
        prompts = [f"scheduled {i}" for i in range(4)]
        for prompt in prompts:
            assert session.send(f"/loop 1s {prompt}").text.startswith("Scheduled [")
        # Each task comes due once; then the tasks go, and their fires wait.
        while not all(task["fire_count"] >= 1 for task in session.list_scheduled_tasks()):
            time.sleep(0.05)
        for task in session.list_scheduled_tasks():
            assert session.cancel_scheduled_task(task["id"]) is True
        # The first scheduled prompt waits on the model until it is cancelled.
        scripted_provider.script([answer("main"), answer("too late", delay_ms=30000)] + [answer("done")] * 4)
        canceller = Canceller(scripted_provider, session, 2)
        assert session.send("main prompt").text == "main"
        assert canceller.cancelled() is True
        asked = [last_user_text(body) for body in request_bodies(scripted_provider)]
        assert len(asked) == 2 and asked[0] == "main prompt" and asked[1] in prompts

        # The next prompt sends the scheduled prompts that were not sent, each once.
        assert session.send("again").text == "done"
        later = [last_user_text(body) for body in request_bodies(scripted_provider)[2:]]
        assert later[0] == "again"
        assert sorted(later[1:]) == sorted(p for p in prompts if p != asked[1])
        assert [m["content"][0]["text"] for m in session.history() if m["role"] == "user"] == [
            "main prompt",
            "again",
        ] + later[1:]

    def test_the_interpreter_runs_other_threads_while_send_waits(self, scripted_provider, session):
        scripted_provider.script([answer("eventually", delay_ms=500)])
        ticks = []
        stop = threading.Event()

        def tick():
            while not stop.is_set():
                ticks.append(1)
                time.sleep(0.01)

        ticker = threading.Thread(target=tick)
        started = len(ticks)
        ticker.start()
        try:
            session.send("wait")
            during = len(ticks)
        finally:
            stop.set()
            ticker.join()
        assert during - started > 5


def stored_session(agent, tmp_path, session_id):
    """A session saved to files under `tmp_path`, and its options."""
    from rir_uruz import FileSessionStore, SessionOptions

    options = SessionOptions()
    options.session_store = FileSessionStore(str(tmp_path / "sessions"))
    options.session_id = session_id
    workspace = tmp_path / "ws"
    workspace.mkdir()
    return agent.session(str(workspace), options), options


class TestSave:
    def test_without_a_store_is_a_no_op(self, session):
        assert session.save() is None

    def test_a_saved_session_resumes_with_its_history(self, scripted_provider, agent, tmp_path):
        session, options = stored_session(agent, tmp_path, "saved-one")
        scripted_provider.script([answer("kept")])
        session.send("keep this")
        assert session.save() is None
        resumed = agent.resume_session("saved-one", options)
        assert resumed.session_id == "saved-one"
        assert resumed.history() == session.history()


# The default model with prices (dollars per million tokens); gpt-4o-mini has none.
PRICES = """    cost {
      input = 2.5
      output = 10
      cache_read = 1.25
    }
"""


class TestCost:
    def test_cost_is_priced_by_the_model_that_used_the_tokens(self, scripted_provider, tmp_path):
        from rir_uruz import Agent

        hcl = provider_hcl(scripted_provider.base_url).replace('    id = "gpt-4o"\n', '    id = "gpt-4o"\n' + PRICES, 1)
        session, _ = stored_session(Agent.create(hcl), tmp_path, "priced")
        assert session.send("/cost").text.endswith("Cost:    $0.0000")
        scripted_provider.script(
            [
                {
                    "openai": {
                        "text": "a",
                        "usage": {"prompt_tokens": 1000, "completion_tokens": 500, "cached_tokens": 400},
                    }
                },
                answer("b", prompt_tokens=1000, completion_tokens=1000),
            ]
        )
        session.send("priced")
        # 600 input tokens at 2.5, 400 cached at 1.25 and 500 output at 10, per million.
        assert session.send("/cost").text.splitlines()[2:] == ["Tokens:  1500", "Cost:    $0.0070"]
        # The next tokens come from a model without prices: they cost nothing.
        session.send("/model openai/gpt-4o-mini")
        session.send("unpriced")
        assert session.send("/cost").text.splitlines()[2:] == ["Tokens:  3500", "Cost:    $0.0070"]
        session.save()
        saved = json.loads((tmp_path / "sessions" / "priced.json").read_text())
        assert saved["total_cost"] == pytest.approx(0.007)
        assert saved["total_usage"]["total_tokens"] == 3500


class TestNonUtf8Text:
    def test_tool_output_bytes_arrive_as_replacement_characters(self, scripted_provider, session):
        scripted_provider.script([tool_call("bash", {"command": "printf 'caf\\xe9 ok'"}), answer("done")])
        events = list(session.stream("run it"))
        tool_end = next(e for e in events if e.event_type == "tool_end")
        assert tool_end.exit_code == 0
        assert "caf\ufffd ok" in tool_end.tool_output
        scripted_provider.script([tool_call("bash", {"command": "printf 'x\\xff\\xfey'"}), answer("done again")])
        assert session.send("again").text == "done again"
        tool_result = session.history()[2]["content"][0]
        assert "x\ufffd\ufffdy" in tool_result["content"]


def test_method_signatures_and_docs():
    from rir_uruz import Session

    signatures = {
        "send": "($self, prompt, history=None)",
        "stream": "($self, prompt, history=None)",
        "send_with_attachments": "($self, prompt, attachments, history=None)",
        "stream_with_attachments": "($self, prompt, attachments, history=None)",
        "btw": "($self, question)",
        "save": "($self)",
        "cancel": "($self)",
    }
    for name, signature in signatures.items():
        assert getattr(Session, name).__text_signature__ == signature
    assert Session.send.__doc__.startswith("Send a prompt and wait for the complete response.")
    assert Session.stream.__doc__.startswith("Send a prompt and get a streaming iterator of events.")
    assert Session.save.__doc__.startswith("Save the session to the configured store.")
    assert Session.cancel.__doc__.startswith("Cancel the current ongoing operation (send/stream).")
    names = [n for n in vars(Session) if n in signatures or n == "history"]
    assert names.index("send") < names.index("history") < names.index("save") < names.index("cancel")
