"""A scripted model provider for tests, on 127.0.0.1.

It answers every request with the next scripted reply, in the wire formats of
OpenAI-compatible chat completions and Anthropic messages (JSON or SSE), or with
raw bodies, any status and headers, compressed, split at chosen bytes, sent
slowly, or cut off mid-body. It records every request it receives.

Run as a program it listens on a free port, prints the port on a line of its own
on standard output, and takes commands as JSON lines on standard input, answering
each with one JSON line:

    {"cmd": "script", "replies": [...]}   queue replies      -> {"ok": true}
    {"cmd": "requests"}                   what was received  -> {"requests": [...]}
    {"cmd": "reset"}                      forget both        -> {"ok": true}

    {"cmd": "violations"}                 invalid requests   -> {"violations": [...]}
    {"cmd": "check_requests", "on": b}    validate or not    -> {"ok": true}

It stops when standard input closes.

Run as `scripted_provider.py --answer TEXT [--port N]` it serves for someone
trying the library without a provider key: on port N (a free one when not
given), printed as above, it answers every model request with the plain answer
TEXT, reads no commands, and runs until it is interrupted.

Every model request (a JSON body with "messages" sent to a path ending in
"/chat/completions" or "/messages") is checked against what its protocol accepts:
each tool result answers a call of the assistant message just before it, every
call is answered before the next user or assistant turn, no message is without
content, and no tool call id is used twice; in the messages protocol consecutive
messages of one role read as one turn, a message has no members but "role" and
"content", every tool call id (of a call and of a result) matches
^[a-zA-Z0-9_-]+$, and every text block, also one inside a tool result, holds a
character that is not white space. An invalid request is answered with status
400 and a body naming what is wrong, takes no scripted reply, and is kept in
`violations` (the test suite fails a test whose run sent one). A provider made
with `check_requests=False` takes every request as it comes.

A reply is a JSON object:

    status        HTTP status (200)
    headers       extra response headers {name: value}
    json          a JSON body
    body          a text body
    sse           a list of events: {"event": name?, "data": value} (a string data
                  is written as it is, anything else as compact JSON) or a raw string
    line_ending   the line ending of SSE framing ("\\n")
    openai        an answer {"text", "text_pieces", "reasoning", "tool_calls",
                  "finish_reason", "usage", "model", "id"} rendered in the
                  chat-completions format, streamed when the request asked for it
                  (or when the reply says "stream")
    anthropic     an answer {"content": [blocks], "stop_reason", "usage", "model",
                  "id"} rendered in the messages format, streamed likewise
    encoding      "gzip", "deflate" or "br": compress the body
    chunk_size    send the body in pieces of this many bytes
    split_at      send the body split at these byte offsets
    delay_ms      wait this long before each piece
    drop_after    cut the connection after this many body bytes
    close_delimited  send the body with neither a length nor chunked framing: its
                  end is the connection closing (as an HTTP/1.0-style server does)
    endless       {"chunk": text, "delay_ms": n, "times": n, "hold": b}: send the
                  chunk again and again until the client goes away (recorded as
                  "client_gone"), or `times` times when given; with "hold" the body
                  then stays open, with nothing more sent, until the client goes
    when          a text: the reply goes only to a request whose body holds it
                  (for requests that arrive in no fixed order); a request takes
                  the first queued reply it fits
"""

from __future__ import annotations

import asyncio
import gzip
import itertools
import json
import re
import time
import weakref
import zlib
from typing import Any

from aiohttp import web
from local_server import ThreadedServer, run_program, start_app

try:
    import brotli
except ImportError:  # only "br" replies need it
    brotli = None


def _compact(value: Any) -> str:
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def _split_text(text: str, pieces: list[str] | None) -> list[str]:
    return pieces if pieces is not None else ([text] if text else [])


class _OpenAi:
    """Renders an answer description in the chat-completions wire format."""

    def __init__(self, answer: dict, request: dict):
        self.a = answer
        self.model = answer.get("model", request.get("model", "scripted-model"))
        self.id = answer.get("id", "chatcmpl-scripted")
        self.created = int(time.time())

    def _usage(self) -> dict | None:
        u = self.a.get("usage")
        if u is None:
            return None
        out = {
            "prompt_tokens": u.get("prompt_tokens", 0),
            "completion_tokens": u.get("completion_tokens", 0),
            "total_tokens": u.get("total_tokens", u.get("prompt_tokens", 0) + u.get("completion_tokens", 0)),
        }
        if "cached_tokens" in u:
            out["prompt_tokens_details"] = {"cached_tokens": u["cached_tokens"]}
        return out

    def _arguments(self, call: dict) -> str:
        args = call.get("arguments", {})
        return args if isinstance(args, str) else _compact(args)

    def _finish(self) -> str:
        return self.a.get("finish_reason", "tool_calls" if self.a.get("tool_calls") else "stop")

    def whole(self) -> dict:
        message: dict = {"role": "assistant", "content": self.a.get("text")}
        if self.a.get("reasoning") is not None:
            message["reasoning_content"] = self.a["reasoning"]
        if self.a.get("tool_calls"):
            message["tool_calls"] = [
                {"id": c["id"], "type": "function", "function": {"name": c["name"], "arguments": self._arguments(c)}}
                for c in self.a["tool_calls"]
            ]
        out = {
            "id": self.id,
            "object": "chat.completion",
            "created": self.created,
            "model": self.model,
            "choices": [{"index": 0, "message": message, "finish_reason": self._finish()}],
        }
        usage = self._usage()
        if usage is not None:
            out["usage"] = usage
        return out

    def _chunk(self, delta: dict, finish: str | None = None) -> dict:
        return {
            "id": self.id,
            "object": "chat.completion.chunk",
            "created": self.created,
            "model": self.model,
            "choices": [{"index": 0, "delta": delta, "finish_reason": finish}],
        }

    def events(self) -> list[dict]:
        events = [self._chunk({"role": "assistant", "content": ""})]
        for piece in _split_text(self.a.get("reasoning") or "", self.a.get("reasoning_pieces")):
            events.append(self._chunk({"reasoning_content": piece}))
        for piece in _split_text(self.a.get("text") or "", self.a.get("text_pieces")):
            events.append(self._chunk({"content": piece}))
        for index, call in enumerate(self.a.get("tool_calls") or []):
            args = self._arguments(call)
            start = {
                "index": index,
                "id": call["id"],
                "type": "function",
                "function": {"name": call["name"], "arguments": ""},
            }
            events.append(self._chunk({"tool_calls": [start]}))
            for piece in call.get("argument_pieces", [args] if args else []):
                events.append(self._chunk({"tool_calls": [{"index": index, "function": {"arguments": piece}}]}))
        events.append(self._chunk({}, self._finish()))
        usage = self._usage()
        if usage is not None:
            events.append(
                {
                    "id": self.id,
                    "object": "chat.completion.chunk",
                    "created": self.created,
                    "model": self.model,
                    "choices": [],
                    "usage": usage,
                }
            )
        return [{"data": e} for e in events] + [{"data": "[DONE]"}]


class _Anthropic:
    """Renders an answer description in the messages wire format."""

    def __init__(self, answer: dict, request: dict):
        self.a = answer
        self.model = answer.get("model", request.get("model", "scripted-model"))
        self.id = answer.get("id", "msg_scripted")

    def _stop(self) -> str:
        has_tool = any(b.get("type") == "tool_use" for b in self.a.get("content", []))
        return self.a.get("stop_reason", "tool_use" if has_tool else "end_turn")

    def _usage(self, output: bool) -> dict:
        u = self.a.get("usage", {})
        out = {"input_tokens": u.get("input_tokens", 0), "output_tokens": u.get("output_tokens", 0) if output else 1}
        for key in ("cache_read_input_tokens", "cache_creation_input_tokens"):
            if key in u:
                out[key] = u[key]
        return out

    @staticmethod
    def _plain(block: dict) -> dict:
        return {k: v for k, v in block.items() if k not in ("pieces", "initial_input")}

    def whole(self) -> dict:
        return {
            "id": self.id,
            "type": "message",
            "role": "assistant",
            "model": self.model,
            "content": [self._plain(b) for b in self.a.get("content", [])],
            "stop_reason": self._stop(),
            "stop_sequence": None,
            "usage": self._usage(True),
        }

    def events(self) -> list[dict]:
        message = self.whole()
        message.update({"content": [], "stop_reason": None, "usage": self._usage(False)})
        out = [
            {"event": "message_start", "data": {"type": "message_start", "message": message}},
            {"event": "ping", "data": {"type": "ping"}},
        ]
        for index, block in enumerate(self.a.get("content", [])):
            kind = block.get("type")
            pieces = block.get("pieces")
            if kind == "text":
                start = {"type": "text", "text": ""}
                deltas = [{"type": "text_delta", "text": p} for p in _split_text(block.get("text", ""), pieces)]
            elif kind == "tool_use":
                start = {
                    "type": "tool_use",
                    "id": block["id"],
                    "name": block["name"],
                    "input": block.get("initial_input", {}),
                }
                text = _compact(block.get("input", {})) if "input" in block else ""
                deltas = [{"type": "input_json_delta", "partial_json": p} for p in _split_text(text, pieces)]
            elif kind == "thinking":
                start = {"type": "thinking", "thinking": "", "signature": ""}
                deltas = [
                    {"type": "thinking_delta", "thinking": p} for p in _split_text(block.get("thinking", ""), pieces)
                ]
                deltas.append({"type": "signature_delta", "signature": block.get("signature", "")})
            else:
                start, deltas = self._plain(block), []
            out.append(
                {
                    "event": "content_block_start",
                    "data": {"type": "content_block_start", "index": index, "content_block": start},
                }
            )
            for delta in deltas:
                out.append(
                    {
                        "event": "content_block_delta",
                        "data": {"type": "content_block_delta", "index": index, "delta": delta},
                    }
                )
            out.append({"event": "content_block_stop", "data": {"type": "content_block_stop", "index": index}})
        out.append(
            {
                "event": "message_delta",
                "data": {
                    "type": "message_delta",
                    "delta": {"stop_reason": self._stop(), "stop_sequence": None},
                    "usage": {"output_tokens": self._usage(True)["output_tokens"]},
                },
            }
        )
        out.append({"event": "message_stop", "data": {"type": "message_stop"}})
        return out


def _frame_sse(events: list, line_ending: str) -> bytes:
    out = []
    for event in events:
        if isinstance(event, str):
            out.append(event)
            continue
        lines = []
        if event.get("event") is not None:
            lines.append(f"event: {event['event']}")
        data = event.get("data")
        lines.append("data: " + (data if isinstance(data, str) else _compact(data)))
        out.append(line_ending.join(lines) + line_ending + line_ending)
    return "".join(out).encode()


def _compress(body: bytes, encoding: str) -> bytes:
    if encoding == "gzip":
        return gzip.compress(body)
    if encoding == "deflate":
        return zlib.compress(body)
    if encoding == "br":
        if brotli is None:
            raise RuntimeError("brotli is not installed")
        return brotli.compress(body)
    raise ValueError(f"unknown encoding {encoding}")


def _pieces(body: bytes, reply: dict) -> list[bytes]:
    if "split_at" in reply:
        cuts = [0] + sorted(c for c in reply["split_at"] if 0 < c < len(body)) + [len(body)]
        return [body[a:b] for a, b in itertools.pairwise(cuts) if b > a]
    size = reply.get("chunk_size")
    if size:
        return [body[i : i + size] for i in range(0, len(body), size)]
    return [body]


def _without_content(content: Any) -> bool:
    """Whether a message's content holds nothing: absent, an empty text or list, or
    only empty texts."""
    if content is None or content == "" or content == []:
        return True
    if isinstance(content, list):
        return all(isinstance(p, dict) and p.get("type") == "text" and p.get("text") == "" for p in content)
    return False


class _Pairing:
    """The tool calls of a conversation as a protocol pairs them: the calls of the
    answer before, each answered or not, and every call id met so far."""

    def __init__(self, problems: list[str]) -> None:
        self.problems = problems
        self.ids: set = set()
        self.calls: dict = {}
        self.calls_at = -1

    def unanswered(self) -> list:
        return [call_id for call_id, answered in self.calls.items() if not answered]

    def answer(self, at: int, call_id: Any) -> None:
        if call_id not in self.calls:
            self.problems.append(f"message {at}: tool result for {call_id!r} answers no call of the message before it")
        elif self.calls[call_id]:
            self.problems.append(f"message {at}: call {call_id!r} answered twice")
        else:
            self.calls[call_id] = True

    def next_turn(self, at: int, role: Any) -> None:
        """A turn that is no tool result: the calls before must all be answered."""
        if self.unanswered():
            self.problems.append(
                f"message {at} ({role}): calls {self.unanswered()} of message {self.calls_at} have no result"
            )
        self.calls = {}

    def call(self, at: int, call_id: Any) -> None:
        if call_id in self.ids:
            self.problems.append(f"message {at}: tool call id {call_id!r} used twice")
        self.ids.add(call_id)
        self.calls[call_id] = False
        self.calls_at = at

    def end(self) -> None:
        if self.unanswered():
            self.problems.append(
                f"the request ends with calls {self.unanswered()} of message {self.calls_at} unanswered"
            )


def _openai_problems(messages: list) -> list[str]:
    """What a chat-completions server would refuse in `messages`."""
    problems: list[str] = []
    pairing = _Pairing(problems)
    for i, message in enumerate(messages):
        if not isinstance(message, dict):
            problems.append(f"message {i} is not an object")
            continue
        role = message.get("role")
        if role == "tool":
            pairing.answer(i, message.get("tool_call_id"))
            continue
        pairing.next_turn(i, role)
        tool_calls = message.get("tool_calls") or []
        if role in ("user", "assistant") and not tool_calls and _without_content(message.get("content")):
            problems.append(f"message {i} ({role}) has no content")
        if role == "assistant":
            for call in tool_calls:
                pairing.call(i, call.get("id") if isinstance(call, dict) else None)
    pairing.end()
    return problems


def _blocks(content: Any) -> list:
    if isinstance(content, str):
        return [{"type": "text", "text": content}]
    return content if isinstance(content, list) else []


# The form of a tool call id in the messages protocol.
_ANTHROPIC_TOOL_ID = re.compile(r"[a-zA-Z0-9_-]+")


def _anthropic_block_problems(at: int, blocks: list) -> list[str]:
    """What the messages protocol refuses in the blocks of one message: a tool call
    id out of its pattern, a text block without a non-white-space character (also
    one inside a tool result)."""
    problems: list[str] = []

    def text_problem(where: str, block: Any) -> None:
        if isinstance(block, dict) and block.get("type") == "text":
            value = block.get("text")
            if not isinstance(value, str) or not value.strip():
                problems.append(f"message {at}: {where}text block {value!r} holds no non-white-space text")

    for block in blocks:
        if not isinstance(block, dict):
            continue
        text_problem("", block)
        kind = block.get("type")
        key = "id" if kind == "tool_use" else "tool_use_id" if kind == "tool_result" else None
        if key is not None:
            value = block.get(key)
            if not isinstance(value, str) or not _ANTHROPIC_TOOL_ID.fullmatch(value):
                problems.append(f"message {at}: {kind}.{key} {value!r} does not match ^[a-zA-Z0-9_-]+$")
        if kind == "tool_result" and isinstance(block.get("content"), list):
            for item in block["content"]:
                text_problem("tool result's ", item)
    return problems


def _anthropic_problems(messages: list) -> list[str]:
    """What a messages server would refuse in `messages`: consecutive messages of
    one role make one turn."""
    problems: list[str] = []
    turns: list[tuple[str, list, int]] = []  # role, blocks, index of the turn's first message
    for i, message in enumerate(messages):
        if not isinstance(message, dict):
            problems.append(f"message {i} is not an object")
            continue
        role, content = message.get("role"), message.get("content")
        extra = sorted(set(message) - {"role", "content"})
        if extra:
            problems.append(f"message {i}: members {extra} are not permitted")
        if _without_content(content):
            problems.append(f"message {i} ({role}) has no content")
        problems.extend(_anthropic_block_problems(i, _blocks(content)))
        if turns and turns[-1][0] == role:
            turns[-1][1].extend(_blocks(content))
        else:
            turns.append((role, list(_blocks(content)), i))
    pairing = _Pairing(problems)
    for role, blocks, first in turns:
        blocks = [b for b in blocks if isinstance(b, dict)]
        results = [b for b in blocks if b.get("type") == "tool_result"]
        if role != "user" and results:
            problems.append(f"message {first} ({role}) holds tool results")
        for result in results if role == "user" else []:
            pairing.answer(first, result.get("tool_use_id"))
        pairing.next_turn(first, role)
        if role == "assistant":
            for use in blocks:
                if use.get("type") == "tool_use":
                    pairing.call(first, use.get("id"))
    pairing.end()
    return problems


def request_problems(path: str, body: Any) -> list[str]:
    """What the provider a model request is meant for would refuse in it; nothing
    for a request that is not a model request."""
    if not isinstance(body, dict) or not isinstance(body.get("messages"), list):
        return []
    route = path.split("?", 1)[0]
    if route.endswith("/chat/completions"):
        return _openai_problems(body["messages"])
    if route.endswith("/messages"):
        return _anthropic_problems(body["messages"])
    return []


def _refusal(path: str, problems: list[str]) -> dict:
    message = "scripted provider: invalid request: " + "; ".join(problems)
    if path.split("?", 1)[0].endswith("/messages"):
        return {"type": "error", "error": {"type": "invalid_request_error", "message": message}}
    return {"error": {"message": message, "type": "invalid_request_error", "code": None}}


# Every provider made in this process, so that a test harness can look for the
# invalid requests of each.
_providers: weakref.WeakSet = weakref.WeakSet()


def live_providers() -> list[ScriptedProvider]:
    return list(_providers)


class ScriptedProvider:
    """The server. Use `start()`/`stop()` inside an event loop, or run the module."""

    # The largest request body it reads; set before `start()` for larger requests.
    max_body_bytes = 64 * 1024 * 1024

    def __init__(self, record_bodies: bool = True, check_requests: bool = True) -> None:
        self.replies: list[dict] = []
        self.requests: list[dict] = []
        # Invalid requests received: {"path", "problems"}; kept across `reset`.
        self.violations: list[dict] = []
        self.check_requests = check_requests
        _providers.add(self)
        # Without bodies a record keeps only their size ("body_bytes"), for long runs
        # of large requests.
        self.record_bodies = record_bodies
        self._runner: web.AppRunner | None = None
        self.port = 0
        # The plain answer a request gets when no scripted reply fits it, in the
        # format of the path it was sent to; None answers 500.
        self.fallback: str | None = None

    def script(self, replies: list[dict]) -> None:
        self.replies.extend(replies)

    def reset(self) -> None:
        self.replies.clear()
        self.requests.clear()

    async def start(self, port: int = 0) -> int:
        app = web.Application(client_max_size=self.max_body_bytes)
        app.router.add_route("*", "/{tail:.*}", self._handle)
        self._runner, self.port = await start_app(app, port)
        return self.port

    async def stop(self) -> None:
        if self._runner is not None:
            await self._runner.cleanup()

    def _body_of(self, reply: dict, request_json: dict) -> tuple[bytes, str]:
        wants_stream = reply.get("stream", bool(request_json.get("stream")))
        if "openai" in reply:
            r = _OpenAi(reply["openai"], request_json)
            if wants_stream:
                return _frame_sse(r.events(), reply.get("line_ending", "\n")), "text/event-stream"
            return _compact(r.whole()).encode(), "application/json"
        if "anthropic" in reply:
            r = _Anthropic(reply["anthropic"], request_json)
            if wants_stream:
                return _frame_sse(r.events(), reply.get("line_ending", "\n")), "text/event-stream"
            return _compact(r.whole()).encode(), "application/json"
        if "sse" in reply:
            return _frame_sse(reply["sse"], reply.get("line_ending", "\n")), "text/event-stream"
        if "json" in reply:
            return _compact(reply["json"]).encode(), "application/json"
        return reply.get("body", "").encode(), "text/plain"

    async def _handle(self, request: web.Request) -> web.StreamResponse:
        raw = await request.read()
        record = {
            "method": request.method,
            "path": request.path_qs,
            "headers": [[k, v] for k, v in request.headers.items()],
            "body": raw.decode("utf-8", errors="replace") if self.record_bodies else "",
            "body_bytes": len(raw),
            "client_gone": False,
            "bytes_sent": 0,
        }
        self.requests.append(record)
        try:
            request_json = json.loads(raw) if raw else {}
            if not isinstance(request_json, dict):
                request_json = {}
        except ValueError:
            request_json = {}

        problems = request_problems(request.path, request_json) if self.check_requests and raw else []
        if problems:
            record["violations"] = problems
            self.violations.append({"path": request.path, "problems": problems})
            return web.json_response(_refusal(request.path, problems), status=400)

        text = raw.decode("utf-8", errors="replace")
        fits = next((i for i, r in enumerate(self.replies) if r.get("when", "") in text), None)
        if fits is not None:
            reply = self.replies.pop(fits)
        elif self.fallback is not None and request.path.endswith("/messages"):
            reply = {"anthropic": {"content": [{"type": "text", "text": self.fallback}]}}
        elif self.fallback is not None:
            reply = {"openai": {"text": self.fallback}}
        else:
            return web.json_response({"error": "no scripted reply left"}, status=500)

        status = reply.get("status", 200)
        body, content_type = self._body_of(reply, request_json)
        headers = {"Content-Type": content_type}
        if "encoding" in reply:
            body = _compress(body, reply["encoding"])
            headers["Content-Encoding"] = reply["encoding"]
        headers.update(reply.get("headers", {}))

        response = web.StreamResponse(status=status, headers=headers)
        if reply.get("close_delimited"):
            # aiohttp frames every body of unknown length as chunked unless its length
            # check is off (as for WebSockets); closing the connection ends the body.
            response._length_check = False
            response.force_close()
        else:
            response.enable_chunked_encoding()
        await response.prepare(request)
        try:
            if "endless" in reply:
                chunk = reply["endless"]["chunk"].encode()
                pause = reply["endless"].get("delay_ms", 0) / 1000
                times = reply["endless"].get("times")
                for _ in itertools.count() if times is None else range(times):
                    await response.write(chunk)
                    record["bytes_sent"] += len(chunk)
                    await asyncio.sleep(pause)
                if reply["endless"].get("hold"):
                    while request.transport is not None and not request.transport.is_closing():
                        await asyncio.sleep(0.02)
                    record["client_gone"] = True
                    return response
                await response.write_eof()
                return response
            delay = reply.get("delay_ms", 0) / 1000
            limit = reply.get("drop_after")
            for piece in _pieces(body, reply):
                if delay:
                    await asyncio.sleep(delay)
                if limit is not None and record["bytes_sent"] + len(piece) >= limit:
                    await response.write(piece[: limit - record["bytes_sent"]])
                    record["bytes_sent"] = limit
                    request.transport.abort()
                    return response
                await response.write(piece)
                record["bytes_sent"] += len(piece)
            await response.write_eof()
        except ConnectionError:
            record["client_gone"] = True
        except asyncio.CancelledError:
            record["client_gone"] = True
            raise
        return response


def _commands(provider: ScriptedProvider) -> dict:
    def script(command: dict) -> dict:
        provider.script(command["replies"])
        return {"ok": True}

    def reset(_: dict) -> dict:
        provider.reset()
        return {"ok": True}

    def check_requests(command: dict) -> dict:
        provider.check_requests = bool(command["on"])
        return {"ok": True}

    return {
        "script": script,
        "requests": lambda _: {"requests": provider.requests},
        "reset": reset,
        "violations": lambda _: {"violations": provider.violations},
        "check_requests": check_requests,
    }


async def _answer_forever(text: str, port: int) -> None:
    provider = ScriptedProvider(record_bodies=False)
    provider.fallback = text
    print(await provider.start(port), flush=True)
    try:
        await asyncio.Event().wait()
    finally:
        await provider.stop()


if __name__ == "__main__":
    import argparse
    import contextlib
    import sys

    if "--answer" in sys.argv[1:]:
        parser = argparse.ArgumentParser(description="Answers every model request with one plain answer.")
        parser.add_argument("--answer", required=True, help="the text of every answer")
        parser.add_argument("--port", type=int, default=0, help="the port on 127.0.0.1 (default: a free one)")
        options = parser.parse_args()
        with contextlib.suppress(KeyboardInterrupt):
            asyncio.run(_answer_forever(options.answer, options.port))
    else:
        provider = ScriptedProvider()
        run_program(provider, _commands(provider))


class ThreadedProvider(ThreadedServer):
    """A ScriptedProvider serving on a thread of its own, for callers without an
    event loop (the demo, blocking tests): `script`, `requests` and `close` are
    safe to call from any thread."""

    def __init__(
        self, replies: list[dict] | None = None, record_bodies: bool = True, check_requests: bool = True
    ) -> None:
        provider = ScriptedProvider(record_bodies, check_requests)
        if replies:
            provider.script(replies)
        super().__init__(provider, "scripted-provider")
        self.provider = provider

    def script(self, replies: list[dict]) -> None:
        self.call(self.provider.script, replies)

    def requests(self) -> list[dict]:
        return self.read(lambda: [dict(r) for r in self.provider.requests])

    def violations(self) -> list[dict]:
        return self.read(lambda: [dict(v) for v in self.provider.violations])
