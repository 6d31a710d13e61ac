"""Web pages for tests, over HTTP on 127.0.0.1, on two ports at once (two
origins, for redirects from one host to another). Both ports serve the same
routes.

Run as a program it listens on two free ports, prints the first on a line of
its own on standard output, and takes commands as JSON lines on standard input,
answering each with one JSON line:

    {"cmd": "route", "path": p, ...answer}   serve `answer` at `p`  -> {"ok": true}
    {"cmd": "second_port"}                   the other port          -> {"port": n}
    {"cmd": "requests"}                      what was asked for      -> {"requests": [...]}

It stops when standard input closes.

An answer (every key optional):

    status        the HTTP status (200)
    reason        the reason phrase sent on the status line ("" for none)
    content_type  the "Content-Type" header, as text (a character above U+007F
                  goes out as its UTF-8 bytes)
    headers       more headers, {name: value}
    body          the body as text, or
    body_base64   the body as bytes, or
    size          a body of this many bytes "a"
    gzip          sent gzip-compressed, with "Content-Encoding: gzip"
    encoding      a coding ("gzip", "deflate", "br") or a list of them, applied to
                  the body in order and named in "Content-Encoding"; a body of
                  `size` bytes is compressed piece by piece, never held whole
    keep          send only this many bytes of the encoded body (negative: all but
                  that many at its end), framed as if they were all of it
    framing       "length" (a "Content-Length", the default), "chunked", or
                  "close" (neither: the body ends when the connection closes)
    announce      a "Content-Length" to send in place of the body's own, after
                  which the body is a first chunk and then nothing until the
                  client goes (an answer that never ends)
    delay_ms      wait this long before the head

Built in: "/hops/{n}" answers 302 to "/hops/{n-1}" on the other port, and
"/hops/0" answers "arrived".

A recorded request: {"path", "port", "headers": [[name, value], ...]}.
"""

from __future__ import annotations

import asyncio
import base64
import gzip
import json
import zlib
from collections.abc import Iterator
from typing import Any

import brotli
from aiohttp import web
from local_server import run_program


class WebServer:
    def __init__(self) -> None:
        self.routes: dict[str, dict] = {}
        self.requests: list[dict] = []
        self.ports: list[int] = []
        self._runner: web.AppRunner | None = None
        self._encodings: dict[str, bytes] = {}

    async def start(self) -> int:
        app = web.Application()
        app.router.add_get("/{tail:.*}", self._handle)
        self._runner = web.AppRunner(app, access_log=None, shutdown_timeout=0.5)
        await self._runner.setup()
        for _ in range(2):
            site = web.TCPSite(self._runner, "127.0.0.1", 0)
            await site.start()
            self.ports.append(site._server.sockets[0].getsockname()[1])
        return self.ports[0]

    async def stop(self) -> None:
        if self._runner is not None:
            await self._runner.cleanup()

    async def _handle(self, request: web.Request) -> web.StreamResponse:
        port = request.transport.get_extra_info("sockname")[1] if request.transport else 0
        self.requests.append(
            {"path": request.path_qs, "port": port, "headers": [[k, v] for k, v in request.headers.items()]}
        )
        if request.path.startswith("/hops/"):
            return self._hop(request, port)
        answer = self.routes.get(request.path_qs) or self.routes.get(request.path)
        if answer is None:
            return web.Response(status=404, text="no such route")
        if answer.get("delay_ms"):
            await asyncio.sleep(answer["delay_ms"] / 1000)
        body = self._encoded(answer) if "encoding" in answer else self._body(answer)
        headers = dict(answer.get("headers", {}))
        if "content_type" in answer:
            headers["Content-Type"] = answer["content_type"]
        if answer.get("gzip"):
            body = gzip.compress(body)
            headers["Content-Encoding"] = "gzip"
        if "encoding" in answer:
            codings = answer["encoding"]
            headers["Content-Encoding"] = ", ".join([codings] if isinstance(codings, str) else codings)
        if "keep" in answer:
            body = body[: answer["keep"]]
        response = web.StreamResponse(status=answer.get("status", 200), reason=answer.get("reason"), headers=headers)
        if "announce" in answer:
            response.content_length = answer["announce"]
            await response.prepare(request)
            await response.write(body)
            await asyncio.Event().wait()  # until the client goes and the task is cancelled
        framing = answer.get("framing", "length")
        if framing == "chunked":
            response.enable_chunked_encoding()
        elif framing == "close":
            # aiohttp frames every body of unknown length as chunked unless its length
            # check is off (as for WebSockets); closing the connection ends the body.
            response._length_check = False
            response.force_close()
        else:
            response.content_length = len(body)
        await response.prepare(request)
        for at in range(0, len(body), 1 << 16):
            await response.write(body[at : at + (1 << 16)])
        await response.write_eof()
        return response

    def _hop(self, request: web.Request, port: int) -> web.Response:
        n = int(request.path.rsplit("/", 1)[1])
        if n == 0:
            return web.Response(text="arrived")
        other = self.ports[1] if port == self.ports[0] else self.ports[0]
        return web.Response(status=302, headers={"Location": f"http://127.0.0.1:{other}/hops/{n - 1}"})

    def _encoded(self, answer: dict) -> bytes:
        """The body of `answer` with its codings applied, kept for the next request
        of the same answer (a compressed gigabyte takes a while)."""
        key = json.dumps({k: answer.get(k) for k in ("encoding", "size", "body", "body_base64")}, sort_keys=True)
        if key not in self._encodings:
            codings = answer["encoding"]
            pieces: Iterator[bytes]
            if "size" in answer:
                size = answer["size"]
                pieces = (b"a" * min(1 << 20, size - at) for at in range(0, size, 1 << 20))
            else:
                pieces = iter([self._body(answer)])
            for coding in [codings] if isinstance(codings, str) else codings:
                pieces = _compressed(pieces, coding)
            self._encodings[key] = b"".join(pieces)
        return self._encodings[key]

    @staticmethod
    def _body(answer: dict) -> bytes:
        if "body_base64" in answer:
            return base64.b64decode(answer["body_base64"])
        if "size" in answer:
            return b"a" * answer["size"]
        return answer.get("body", "").encode()


def _compressed(pieces: Iterator[bytes], coding: str) -> Iterator[bytes]:
    """`pieces` compressed as one stream of `coding`, as they come."""
    if coding == "br":
        # The fastest quality: a long run still shrinks some thousand times.
        compressor: Any = brotli.Compressor(quality=1)
        for piece in pieces:
            yield compressor.process(piece)
        yield compressor.finish()
        return
    # gzip and zlib framing at the fastest level.
    compressor = zlib.compressobj(1, zlib.DEFLATED, {"gzip": 31, "deflate": 15}[coding])
    for piece in pieces:
        yield compressor.compress(piece)
    yield compressor.flush()


def _commands(server: WebServer) -> dict[str, Any]:
    def route(command: dict) -> dict:
        answer = dict(command)
        del answer["cmd"]
        server.routes[answer.pop("path")] = answer
        return {"ok": True}

    return {
        "route": route,
        "second_port": lambda _: {"port": server.ports[1]},
        "requests": lambda _: {"requests": server.requests},
    }


if __name__ == "__main__":
    server = WebServer()
    run_program(server, _commands(server))
