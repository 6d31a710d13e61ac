"""An EKT hook server for tests, over HTTP on 127.0.0.1.

Every POST carries one JSON-RPC message. The server answers with scripted
answers kept per event type ("handshake" for the handshake, the event's
"event_type" otherwise) and records every message it receives.

Run as a program it listens on a free port, prints the port on a line of its own
on standard output, and takes commands as JSON lines on standard input, answering
each with one JSON line:

    {"cmd": "script", "event_type": t, "answers": [...]}  queue answers  -> {"ok": true}
    {"cmd": "messages"}                        what was received -> {"messages": [...]}
    {"cmd": "reset"}                           forget both       -> {"ok": true}

It stops when standard input closes.

An answer is a JSON object; the first queued answer of the message's type whose
"match" fits is used and, unless it says "repeat": true, taken off the queue:

    match       {key: value}: only for events whose payload has these values
    decision    the verdict, sent as the result
    result      any result value (null included), sent as it is
    error       an error object, sent beside a result when both are given
    id          the id the response names (the request's own by default)
    status      the HTTP status (200; 202 for notifications)
    body        a raw text body in place of the JSON-RPC response
    delay_ms    wait this long before answering
    repeat      keep the answer for every later message that fits

Without a fitting answer a handshake is accepted, an event request allowed and
a notification answered 202 with an empty body.

A recorded message: {"path", "headers": [[name, value], ...], "body" (the text),
"message" (the parsed JSON, or null)}.
"""

from __future__ import annotations

import asyncio
import json
from typing import Any

from aiohttp import web
from local_server import ThreadedServer, compact, run_program

HANDSHAKE_RESULT = {
    "protocol_version": "2.0",
    "harness_info": {"name": "ekt-test-server", "version": "1", "capabilities": ["pre_action"]},
}


def _fits(answer: dict, payload: Any) -> bool:
    match = answer.get("match")
    if not match:
        return True
    return isinstance(payload, dict) and all(payload.get(k) == v for k, v in match.items())


class EktServer:
    """The server. Use `start()`/`stop()` inside an event loop, or run the module."""

    def __init__(self) -> None:
        self.answers: dict[str, list[dict]] = {}
        self.messages: list[dict] = []
        self._runner: web.AppRunner | None = None
        self.port = 0

    def script(self, event_type: str, answers: list[dict]) -> None:
        self.answers.setdefault(event_type, []).extend(answers)

    def reset(self) -> None:
        self.answers.clear()
        self.messages.clear()

    async def start(self) -> int:
        app = web.Application()
        app.router.add_post("/{tail:.*}", self._handle)
        self._runner = web.AppRunner(app, access_log=None, shutdown_timeout=0.5)
        await self._runner.setup()
        site = web.TCPSite(self._runner, "127.0.0.1", 0)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]
        return self.port

    async def stop(self) -> None:
        if self._runner is not None:
            await self._runner.cleanup()

    def _take(self, kind: str, payload: Any) -> dict | None:
        queue = self.answers.get(kind, [])
        for i, answer in enumerate(queue):
            if _fits(answer, payload):
                if not answer.get("repeat"):
                    del queue[i]
                return answer
        return None

    async def _handle(self, request: web.Request) -> web.Response:
        raw = await request.read()
        text = raw.decode("utf-8", errors="replace")
        try:
            message = json.loads(text)
        except ValueError:
            message = None
        self.messages.append(
            {
                "path": request.path_qs,
                "headers": [[k, v] for k, v in request.headers.items()],
                "body": text,
                "message": message,
            }
        )
        message = message if isinstance(message, dict) else {}
        params = message.get("params") if isinstance(message.get("params"), dict) else {}
        is_request = "id" in message
        kind = "handshake" if message.get("method") == "ekt/handshake" else str(params.get("event_type"))
        answer = self._take(kind, params.get("payload")) or {}

        if answer.get("delay_ms"):
            await asyncio.sleep(answer["delay_ms"] / 1000)
        if "body" in answer:
            return web.Response(status=answer.get("status", 200), text=answer["body"])
        if not is_request:
            return web.Response(status=answer.get("status", 202))

        response: dict[str, Any] = {"jsonrpc": "2.0", "id": answer.get("id", message["id"])}
        if "error" in answer:
            response["error"] = answer["error"]
        if "decision" in answer:
            response["result"] = answer["decision"]
        elif "result" in answer:
            response["result"] = answer["result"]
        elif "error" not in answer:
            response["result"] = HANDSHAKE_RESULT if kind == "handshake" else {"decision": "allow"}
        return web.Response(status=answer.get("status", 200), text=compact(response), content_type="application/json")


def _commands(server: EktServer) -> dict:
    def script(command: dict) -> dict:
        server.script(command["event_type"], command["answers"])
        return {"ok": True}

    def reset(_: dict) -> dict:
        server.reset()
        return {"ok": True}

    return {"script": script, "messages": lambda _: {"messages": server.messages}, "reset": reset}


if __name__ == "__main__":
    server = EktServer()
    run_program(server, _commands(server))


class ThreadedEktServer(ThreadedServer):
    """An EktServer serving on a thread of its own: `script`, `messages`, `events`
    and `close` are safe from any thread."""

    def __init__(self) -> None:
        super().__init__(EktServer(), "ekt-server")

    @property
    def url(self) -> str:
        return f"{self.base_url}/ekt"

    def script(self, event_type: str, answers: list[dict]) -> None:
        self.call(self.server.script, event_type, answers)

    def messages(self) -> list[dict]:
        return self.read(lambda: [dict(m) for m in self.server.messages])

    def events(self) -> list[dict]:
        """The params of every "ekt/event" message, in the order received."""
        return [
            m["message"]["params"]
            for m in self.messages()
            if isinstance(m["message"], dict) and m["message"].get("method") == "ekt/event"
        ]
