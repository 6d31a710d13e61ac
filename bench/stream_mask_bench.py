"""A streamed answer with and without the default security provider, as a user
meets it: the scripted provider server (its own process, on 127.0.0.1) sends the
answer's text pieces as chat-completion chunks, one every DELAY ms, and
`for event in session.stream(...)` reads the text deltas.

  plain    a session without a security provider: the reference
  masked   the same answer in a session with `DefaultSecurityProvider()`

For each answer: the time from the call to the first text delta, and the number of
text deltas, as medians over the rounds; the ratios are masked over plain of the
same round (first delta: lower is better, 1 is the aim; deltas: 1 is every piece
passed on as it came).

    PYTHONPATH=build/default/python python3 bench/stream_mask_bench.py [rounds] [pieces] [delay_ms]
"""

from __future__ import annotations

import itertools
import os
import statistics
import sys
import tempfile
import time

import rir_uruz

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
from stream_bench import Provider, agent_hcl  # noqa: E402

import scripted_provider  # noqa: E402

CJK = "流式回答应当一边生成一边送出，而不是等到最后才一次送达。用户看到文字一段一段地出现，就知道模型还在工作。"
ENGLISH = (
    "The answer streams while it is made, so the reader sees each sentence as the model writes it "
    "and never waits for the whole reply before the first words appear on the screen."
)
URL = (
    "https://docs.example.com/guides/streaming/answers/masking/security-provider/reference/index.html"
    "?section=streamed-text&lang=en&view=full#held-back-tail"
)
KEY = "sk_abcdefghijklmnopqrstuvwxyz0123"
ADDRESS = "alice.doe@example.com"
SECRET = f"Use the key {KEY} and write to {ADDRESS} today."


def masked(text: str) -> str:
    """The default provider's masking of the answers above."""
    return text.replace(KEY, "[REDACTED:API_KEY]").replace(ADDRESS, "[REDACTED:EMAIL]")


def pieces_of(text: str, count: int) -> list[str]:
    """`text` cut into `count` pieces of about the same number of characters."""
    cuts = [round(i * len(text) / count) for i in range(count + 1)]
    return [text[a:b] for a, b in itertools.pairwise(cuts) if b > a]


def reply(pieces: list[str], delay_ms: int) -> dict:
    """The answer's SSE body rendered here and sent one event at a time."""
    answer = {"text": "".join(pieces), "text_pieces": pieces, "usage": {"prompt_tokens": 10, "completion_tokens": 40}}
    events = scripted_provider._OpenAi(answer, {}).events()
    framed = [scripted_provider._frame_sse([event], "\n") for event in events]
    cuts, at = [], 0
    for event in framed:
        at += len(event)
        cuts.append(at)
    return {
        "body": b"".join(framed).decode(),
        "headers": {"Content-Type": "text/event-stream"},
        "split_at": cuts,
        "delay_ms": delay_ms,
    }


def first_delta_and_count(session, want: str) -> tuple[float, int]:
    start = time.perf_counter()
    first, texts, ended = None, [], None
    for event in session.stream("go", history=[]):
        if event.event_type == rir_uruz.EventType.TEXT_DELTA and event.text:
            if first is None:
                first = time.perf_counter() - start
            texts.append(event.text)
        elif event.event_type == rir_uruz.EventType.END:
            ended = event.text
    assert "".join(texts) == ended == want, (texts, ended, want)
    return first, len(texts)


def main() -> None:
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    delay_ms = int(sys.argv[3]) if len(sys.argv) > 3 else 25
    answers = {"CJK prose": CJK, "English prose": ENGLISH, "one long URL": URL, "split secret": SECRET}
    provider = Provider()
    try:
        agent = rir_uruz.Agent.create(agent_hcl(provider.base_url))
        options = rir_uruz.SessionOptions()
        options.security_provider = rir_uruz.DefaultSecurityProvider()
        sessions = {
            "plain": agent.session(tempfile.mkdtemp(prefix="uruz-mask-bench-"), permissive=True),
            "masked": agent.session(tempfile.mkdtemp(prefix="uruz-mask-bench-"), options=options, permissive=True),
        }
        print(f"{count} pieces, one every {delay_ms} ms; medians over {rounds} rounds")
        print(
            f"{'answer':>14} {'session':>7} {'first delta ms':>15} {'deltas':>7}"
            f" {'first ratio':>12} {'range':>11} {'deltas ratio':>13}"
        )
        for name, text in answers.items():
            pieces = pieces_of(text, count)
            firsts: dict[str, list[float]] = {m: [] for m in sessions}
            deltas: dict[str, list[int]] = {m: [] for m in sessions}
            first_ratios, delta_ratios = [], []
            for _ in range(rounds):
                for mode, session in sessions.items():
                    provider.script([reply(pieces, delay_ms)])
                    want = text if mode == "plain" else masked(text)
                    first, n = first_delta_and_count(session, want)
                    firsts[mode].append(first)
                    deltas[mode].append(n)
                first_ratios.append(firsts["masked"][-1] / firsts["plain"][-1])
                delta_ratios.append(deltas["masked"][-1] / deltas["plain"][-1])
            for mode in sessions:
                line = f"{name:>14} {mode:>7} {statistics.median(firsts[mode]) * 1000:>15.0f}"
                line += f" {statistics.median(deltas[mode]):>7.0f}"
                if mode == "masked":
                    line += f" {statistics.median(first_ratios):>12.2f}"
                    line += f" {min(first_ratios):>5.2f}-{max(first_ratios):<5.2f}"
                    line += f" {statistics.median(delta_ratios):>13.2f}"
                print(line, flush=True)
    finally:
        provider.close()


if __name__ == "__main__":
    main()
