"""An EKT hook server for tests, on 127.0.0.1: over HTTP (every POST carries one
JSON-RPC message), over a WebSocket (GET /ws: one message per text message) and,
through a stdio relay, as a child process that speaks line by line.

The server answers with scripted answers kept per event type ("handshake" for
the handshake, the event's "event_type" otherwise) and records every message it
receives.

Run as a program it listens on a free port (with --tls over TLS, its certificate
self-signed and made by the openssl command at start), prints the port on a line
of its own on standard output, and takes commands as JSON lines on standard
input, answering each with one JSON line:

    {"cmd": "script", "event_type": t, "answers": [...]}  queue answers  -> {"ok": true}
    {"cmd": "messages"}                        what was received -> {"messages": [...]}
    {"cmd": "reset"}                           forget both       -> {"ok": true}

It stops when standard input closes.

Run as `ekt_server.py --stdio URL` it is a stdio hook server: it reads one message
per line on standard input, hands each line to the server at URL (its /stdio
path), which records it and says what to write back, and writes that on standard
output. Without URL it answers every message itself as the server does without a
fitting answer. It ends when its input ends.

An answer is a JSON object; the first queued answer of the message's type whose
"match" fits is used and, unless it says "repeat": true, taken off the queue:

    match       {key: value}: only for events whose payload has these values
    decision    the verdict, sent as the result
    result      any result value (null included), sent as it is
    error       an error object, sent beside a result when both are given
    id          the id the response names (the request's own by default)
    status      the HTTP status (200; 202 for notifications)
    body        a raw text body in place of the JSON-RPC response
    delay_ms    wait this long before answering; messages after it are answered
                meanwhile
    repeat      keep the answer for every later message that fits
    noise       texts sent before the response, each a line (stdio) or a text message
    silent      send no response
    bad_utf8    stdio: a line that is not UTF-8 before the response
    stderr      stdio: a line written on standard error before answering
    exit        stdio: the process exits after answering
    cut         stdio: the response is written without its last N bytes (0: all
                of it) and without its line feed
    binary      WebSocket: a binary message before the response
    ping        WebSocket: a ping before the response
    close       WebSocket: the server closes the connection after answering

Without a fitting answer a handshake is accepted, an event request allowed and
a notification answered 202 with an empty body.

A recorded message: {"path" (the HTTP path and query; "stdio" for a stdio line),
"headers": [[name, value], ...] (for a stdio line only "X-Pid", the relay's pid), "body" (the text, a stdio line with its line
feed), "message" (the parsed JSON, or null)}. A WebSocket Close from the client is
recorded as {"path", "close": code}, a TLS server name asked for as
{"path": "tls", "server_name": name}.
"""

from __future__ import annotations

import asyncio
import json
import os
import ssl
import subprocess
import sys
import tempfile
from typing import Any

import aiohttp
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


def _reply(message: dict, kind: str, answer: dict) -> dict | None:
    """The JSON-RPC response to a request; None for a notification."""
    if "id" not in message:
        return None
    response: dict[str, Any] = {"jsonrpc": "2.0", "id": answer.get("id", message["id"])}
    if "error" in answer:
        response["error"] = answer["error"]
    if "decision" in answer:
        response["result"] = answer["decision"]
    elif "result" in answer:
        response["result"] = answer["result"]
    elif "error" not in answer:
        response["result"] = HANDSHAKE_RESULT if kind == "handshake" else {"decision": "allow"}
    return response


def _parse(text: str) -> tuple[Any, dict, str]:
    """The parsed message (or None), it as a dict, and its answer kind."""
    try:
        parsed = json.loads(text)
    except ValueError:
        parsed = None
    message = parsed if isinstance(parsed, dict) else {}
    params = message.get("params") if isinstance(message.get("params"), dict) else {}
    kind = "handshake" if message.get("method") == "ekt/handshake" else str(params.get("event_type"))
    return parsed, message, kind


def _self_signed(directory: str) -> ssl.SSLContext:
    cert, key = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
    command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
    names = "subjectAltName=DNS:localhost,IP:127.0.0.1"
    subprocess.run([*command.split(), "-addext", names, "-keyout", key, "-out", cert], check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


class EktServer:
    """The server. Use `start()`/`stop()` inside an event loop, or run the module."""

    def __init__(self, tls: bool = False) -> None:
        self.answers: dict[str, list[dict]] = {}
        self.messages: list[dict] = []
        self._runner: web.AppRunner | None = None
        self._tls = tls
        self._sockets: set[web.WebSocketResponse] = set()
        self.port = 0

    def script(self, event_type: str, answers: list[dict]) -> None:
        self.answers.setdefault(event_type, []).extend(answers)

    def reset(self) -> None:
        self.answers.clear()
        self.messages.clear()

    async def start(self) -> int:
        app = web.Application()
        app.router.add_get("/ws{tail:.*}", self._websocket)
        app.router.add_post("/stdio", self._stdio)
        app.router.add_post("/{tail:.*}", self._handle)
        self._runner = web.AppRunner(app, access_log=None, shutdown_timeout=0.5)
        await self._runner.setup()
        context = None
        if self._tls:
            with tempfile.TemporaryDirectory() as directory:
                context = _self_signed(directory)

            def server_name(_socket: Any, name: str | None, _context: Any) -> None:
                self.messages.append({"path": "tls", "server_name": name})

            context.sni_callback = server_name
        site = web.TCPSite(self._runner, "127.0.0.1", 0, ssl_context=context)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]
        return self.port

    async def stop(self) -> None:
        for ws in list(self._sockets):
            await ws.close()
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

    def _receive(self, path: str, headers: list, text: str) -> tuple[dict, str, dict]:
        """Records one message; its dict form, its kind and the answer it gets."""
        parsed, message, kind = _parse(text)
        self.messages.append({"path": path, "headers": headers, "body": text, "message": parsed})
        params = message.get("params") if isinstance(message.get("params"), dict) else {}
        return message, kind, self._take(kind, params.get("payload")) or {}

    async def _handle(self, request: web.Request) -> web.Response:
        raw = await request.read()
        headers = [[k, v] for k, v in request.headers.items()]
        message, kind, answer = self._receive(request.path_qs, headers, raw.decode("utf-8", errors="replace"))
        if answer.get("delay_ms"):
            await asyncio.sleep(answer["delay_ms"] / 1000)
        if "body" in answer:
            return web.Response(status=answer.get("status", 200), text=answer["body"])
        response = _reply(message, kind, answer)
        if response is None:
            return web.Response(status=answer.get("status", 202))
        return web.Response(status=answer.get("status", 200), text=compact(response), content_type="application/json")

    async def _stdio(self, request: web.Request) -> web.Response:
        """One line a stdio relay read: what the relay writes back, hex-encoded."""
        line = (await request.read()).decode("utf-8", errors="replace")
        pid = [["X-Pid", request.headers.get("X-Pid", "")]]
        message, kind, answer = self._receive("stdio", pid, line)
        if answer.get("delay_ms"):
            await asyncio.sleep(answer["delay_ms"] / 1000)
        out = b"".join(n.encode() + b"\n" for n in answer.get("noise", []))
        if answer.get("bad_utf8"):
            out += b"\xff\xfe not utf-8\n"
        response = _reply(message, kind, answer)
        if response is not None and not answer.get("silent"):
            line = compact(response).encode()
            out += line[: len(line) - answer["cut"]] if "cut" in answer else line + b"\n"
        plan = {"write": out.hex(), "stderr": answer.get("stderr"), "exit": bool(answer.get("exit"))}
        return web.json_response(plan)

    async def _websocket(self, request: web.Request) -> web.WebSocketResponse:
        ws = web.WebSocketResponse()
        await ws.prepare(request)
        self._sockets.add(ws)
        headers = [[k, v] for k, v in request.headers.items()]
        delayed: set[asyncio.Task] = set()

        async def carry_out(message: dict, kind: str, answer: dict) -> bool:
            """Sends what the answer says; True when it closed the connection."""
            if answer.get("delay_ms"):
                await asyncio.sleep(answer["delay_ms"] / 1000)
            if answer.get("binary"):
                await ws.send_bytes(b"\x00binary")
            if answer.get("ping"):
                await ws.ping(b"ping")
            for noise in answer.get("noise", []):
                await ws.send_str(noise)
            response = _reply(message, kind, answer)
            if response is not None and not answer.get("silent"):
                await ws.send_str(compact(response))
            if answer.get("close"):
                await ws.close()
            return bool(answer.get("close"))

        try:
            while True:
                msg = await ws.receive()
                if msg.type == aiohttp.WSMsgType.CLOSE:
                    self.messages.append({"path": request.path_qs, "close": msg.data})
                    break
                if msg.type != aiohttp.WSMsgType.TEXT:
                    if msg.type in (aiohttp.WSMsgType.CLOSED, aiohttp.WSMsgType.CLOSING, aiohttp.WSMsgType.ERROR):
                        break
                    continue
                message, kind, answer = self._receive(request.path_qs, headers, msg.data)
                # A delayed answer holds up none of the messages after it.
                if answer.get("delay_ms"):
                    task = asyncio.create_task(carry_out(message, kind, answer))
                    delayed.add(task)
                    task.add_done_callback(delayed.discard)
                elif await carry_out(message, kind, answer):
                    break
        finally:
            self._sockets.discard(ws)
            for task in delayed:
                task.cancel()
        return ws


def _commands(server: EktServer) -> dict:
    def script(command: dict) -> dict:
        server.script(command["event_type"], command["answers"])
        return {"ok": True}

    def reset(_: dict) -> dict:
        server.reset()
        return {"ok": True}

    return {"script": script, "messages": lambda _: {"messages": server.messages}, "reset": reset}


async def _relay(hub: str | None) -> None:
    """The stdio hook server: each input line handed to the server at `hub` (its
    answers may overtake each other), or answered here without one."""
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=1 << 28)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    out = sys.stdout.buffer
    tasks: set[asyncio.Task] = set()

    def carry_out(plan: dict) -> None:
        if plan.get("stderr"):
            sys.stderr.write(plan["stderr"] + "\n")
            sys.stderr.flush()
        out.write(bytes.fromhex(plan["write"]))
        out.flush()
        if plan.get("exit"):
            os._exit(0)

    if hub is None:
        while line := await reader.readline():
            parsed, message, kind = _parse(line.decode("utf-8", errors="replace"))
            response = _reply(message, kind, {}) if parsed is not None else None
            if response is not None:
                carry_out({"write": (compact(response) + "\n").encode().hex()})
        return

    pid = {"X-Pid": str(os.getpid())}
    async with aiohttp.ClientSession() as session:

        async def relay(line: bytes) -> None:
            async with session.post(hub, data=line, headers=pid) as answer:
                carry_out(await answer.json())

        while line := await reader.readline():
            task = asyncio.create_task(relay(line))
            tasks.add(task)
            task.add_done_callback(tasks.discard)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--stdio":
        asyncio.run(_relay(sys.argv[2] if len(sys.argv) > 2 else None))
    else:
        server = EktServer(tls="--tls" in sys.argv[1:])
        run_program(server, _commands(server))


class ThreadedEktServer(ThreadedServer):
    """An EktServer serving on a thread of its own: `script`, `messages`, `events`
    and `close` are safe from any thread."""

    def __init__(self, tls: bool = False) -> None:
        super().__init__(EktServer(tls), "ekt-server")

    @property
    def url(self) -> str:
        return f"{self.base_url}/ekt"

    @property
    def ws_url(self) -> str:
        return f"ws://127.0.0.1:{self.port}/ws"

    def stdio_command(self) -> list[str]:
        """The program and arguments of a stdio hook server relaying to this one."""
        return [sys.executable, os.path.abspath(__file__), "--stdio", f"{self.base_url}/stdio"]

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
