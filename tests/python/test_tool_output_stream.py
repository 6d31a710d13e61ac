"""A command's output inside a run, through the scripted provider: a command that
prints many lines finishes within its time limit in send() and stream(), a long
line streams in bounded deltas, and with the default security provider the
streamed pieces (tool output and answer text) are masked as their ends are, and
go on streaming while the command runs or the model answers."""

import json
import threading

import pytest

from provider_agent import agent, answer, request_bodies, session, tool_call  # noqa: F401 (fixtures)
from rir_uruz import DefaultSecurityProvider, EventType, SessionOptions

DELTA_CAP = 65536


def bash_call(command: str, timeout_ms: int) -> dict:
    return tool_call("bash", {"command": command, "timeout": timeout_ms})


def tool_result_sent(provider) -> str:
    """The tool result the run sent back to the model in its second request."""
    messages = request_bodies(provider)[1]["messages"]
    return next(m["content"] for m in messages if m["role"] == "tool")


def streamed(session, prompt: str) -> tuple[list[str], list[str], dict]:
    """The tool output deltas, the text deltas and the tool_end of a streamed prompt."""
    deltas, texts, end = [], [], {}
    for event in session.stream(prompt):
        if event.event_type == EventType.TOOL_OUTPUT_DELTA:
            deltas.append(event.text)
        elif event.event_type == EventType.TEXT_DELTA:
            texts.append(event.text)
        elif event.event_type == EventType.TOOL_END:
            end = {"output": event.tool_output, "exit_code": event.exit_code}
    return deltas, texts, end


# Five million lines of one character: far more lines than a run could pass on one
# by one within the limit, and little work for the command itself.
LINES = 5_000_000
MANY_LINES = f"yes | head -n {LINES}; echo finished-marker"
ALL_LINES = "y\n" * LINES + "finished-marker\n"


@pytest.mark.parametrize("road", ["send", "stream"])
def test_a_command_of_many_lines_finishes_within_its_limit_inside_a_run(scripted_provider, session, road):
    scripted_provider.script([bash_call(MANY_LINES, 10000), answer("done")])
    if road == "send":
        assert session.send("count").text == "done"
    else:
        deltas, _, end = streamed(session, "count")
        assert end["exit_code"] == 0, end["output"][-300:]
        assert all(len(d) <= DELTA_CAP for d in deltas)
        # Relayed in batches, not line by line.
        assert len(deltas) <= LINES // 20
        assert "".join(deltas) == ALL_LINES
    sent = tool_result_sent(scripted_provider)
    assert "timed out" not in sent
    assert sent.startswith("y\ny\ny\n")
    assert sent.endswith("... (output truncated)\n")


def test_a_long_line_streams_in_bounded_deltas(scripted_provider, session):
    scripted_provider.script([bash_call("head -c 1000000 /dev/zero | tr '\\0' q; echo; echo end", 60000), answer("ok")])
    deltas, _, end = streamed(session, "print")
    assert end["exit_code"] == 0
    assert len(deltas) >= 1000000 // DELTA_CAP
    assert max(len(d) for d in deltas) <= DELTA_CAP
    assert "".join(deltas) == "q" * 1000000 + "\nend\n"


@pytest.fixture
def masked_session(agent, tmp_path):  # noqa: F811
    options = SessionOptions()
    options.security_provider = DefaultSecurityProvider()
    return agent.session(str(tmp_path), options=options, permissive=True)


SECRETS = ("sk_abcdefghijklmnopqrstuvwxyz0123", "alice@example.com")


@pytest.mark.parametrize(
    "command",
    [
        "echo key sk_abcdefghijklmnopqrstuvwxyz0123 mail alice@example.com",
        # The key stands across the end of the line's first piece.
        "head -c 65520 /dev/zero | tr '\\0' a; echo ' key sk_abcdefghijklmnopqrstuvwxyz0123 mail alice@example.com'",
    ],
    ids=["short line", "across a piece"],
)
def test_streamed_tool_output_is_masked_as_its_end(scripted_provider, masked_session, command):
    scripted_provider.script([bash_call(command, 60000), answer("ok")])
    deltas, _, end = streamed(masked_session, "run")
    joined = "".join(deltas)
    for secret in SECRETS:
        assert secret not in joined
    assert "[REDACTED:API_KEY]" in joined and "[REDACTED:EMAIL]" in joined
    assert joined.endswith("key [REDACTED:API_KEY] mail [REDACTED:EMAIL]\n")
    assert end["output"].endswith("key [REDACTED:API_KEY] mail [REDACTED:EMAIL]\n")
    assert all(len(d) <= DELTA_CAP for d in deltas)


def test_streamed_answer_text_is_masked_as_its_end(scripted_provider, masked_session):
    pieces = ["Write to bob", "@exam", "ple.org or use sk_abcdefghij", "klmnopqrstuvwxyz0123", " today."]
    scripted_provider.script([answer("".join(pieces), pieces=pieces)])
    texts, ended = [], None
    for event in masked_session.stream("who"):
        if event.event_type == EventType.TEXT_DELTA:
            texts.append(event.text)
        elif event.event_type == EventType.END:
            ended = event.text
    assert ended == "Write to [REDACTED:EMAIL] or use [REDACTED:API_KEY] today."
    assert "".join(texts) == ended
    assert json.dumps(texts).count("bob") == 0


def content_chunk(text: str) -> str:
    """One chat-completion chunk event whose delta is `text`."""
    chunk = {
        "id": "chatcmpl-scripted",
        "object": "chat.completion.chunk",
        "created": 0,
        "model": "gpt-4o",
        "choices": [{"index": 0, "delta": {"content": text}, "finish_reason": None}],
    }
    return f"data: {json.dumps(chunk, ensure_ascii=False)}\n\n"


@pytest.mark.parametrize(
    "piece",
    [
        "流式回答应当一边生成一边送出。",
        "ストリーミングの回答は届き続ける。",
        "the answer goes on and on ",
        "/docs/streaming-answers",
        "f(a,b){return a.map(g)};",
    ],
    ids=["Chinese", "Japanese", "English", "long URL", "minified code"],
)
def test_a_masked_answer_streams_while_the_model_is_still_answering(scripted_provider, masked_session, piece):
    # The model sends its answer's first pieces and then goes on answering without a
    # word: what reaches the reader by then is what the mask let out of those pieces.
    pieces = 30
    sent = piece * pieces
    scripted_provider.script(
        [
            {
                "endless": {"chunk": content_chunk(piece), "delay_ms": 10, "times": pieces, "hold": True},
                "headers": {"Content-Type": "text/event-stream"},
            }
        ]
    )
    # Only the run of characters an address could still grow from is held back.
    held_at_most = len("streaming-answers")
    # Ends a run whose text stops short of that, so that such a run fails rather
    # than hangs.
    cancelled = threading.Event()

    def cancel():
        cancelled.set()
        masked_session.cancel()

    watchdog = threading.Timer(60, cancel)
    watchdog.start()
    texts = []
    try:
        for event in masked_session.stream("answer"):
            if event.event_type == EventType.TEXT_DELTA:
                texts.append(event.text)
                if len("".join(texts)) >= len(sent) - held_at_most:
                    break
    finally:
        watchdog.cancel()
        masked_session.cancel()
    # The provider sends no more than its pieces: the text came while it held the
    # answer open, with at most the bounded tail of what it had sent held back.
    assert not cancelled.is_set(), f"{len(sent) - len(''.join(texts))} of {len(sent)} characters sent held back"
    assert len(texts) > 1 and all(texts)
    joined = "".join(texts)
    assert joined == sent[: len(joined)]
    assert len(sent) - len(joined) <= held_at_most


@pytest.mark.parametrize(
    "printed",
    ["构建进行中，请稍候……", "https://example.com/build/logs/streaming-output", '{"status":"running","step":3}'],
    ids=["Chinese", "long URL", "minified JSON"],
)
def test_a_masked_command_output_streams_while_the_command_runs(scripted_provider, masked_session, tmp_path, printed):
    # The command prints a line without blanks and waits for the reader to answer it.
    command = f"printf '%s\\n' '{printed}'; while [ ! -e go ]; do sleep 0.02; done; echo finished"
    scripted_provider.script([bash_call(command, 60000), answer("ok")])
    deltas = []
    for event in masked_session.stream("run"):
        if event.event_type == EventType.TOOL_OUTPUT_DELTA:
            deltas.append(event.text)
            if printed in "".join(deltas):
                (tmp_path / "go").touch()
    # The command saw the answer to its line, so the line reached the reader while it ran.
    assert "".join(deltas) == printed + "\nfinished\n"
