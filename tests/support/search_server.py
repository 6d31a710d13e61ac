"""Stand-ins for the web search services, over HTTP on 127.0.0.1 (port 0): the
encyclopedia's JSON search interface, and pages of any charset at any path.

Run as a program it listens on a free port, prints it on a line of its own on
standard output, and takes commands as JSON lines on standard input, answering
each with one JSON line:

    {"cmd": "wiki", "hits": [...], ...}  the encyclopedia's answer  -> {"ok": true}
    {"cmd": "wiki", "answer": {...}}     that object as the answer  -> {"ok": true}
    {"cmd": "page", "path": p, ...}      serve a page at `p`        -> {"ok": true}
    {"cmd": "requests"}                  what was asked for         -> {"requests": [...]}

It stops when standard input closes.

The encyclopedia's answer is served at "/w/api.php", whatever the query, in the
shape of its search interface: {"batchcomplete": "", "query": {"searchinfo":
{"totalhits": n}, "search": [hit, ...]}}, each hit {"ns": 0, "title", "pageid",
"size", "wordcount", "snippet", "timestamp"} filled from the given hit's
"title", "snippet" and "pageid"; a key the given hit leaves out is left out of
the answer too. With "answer", that object is sent instead. Both forms also
take the page options "status" and "delay_ms".

A page (every key optional):

    status        the HTTP status (200)
    content_type  the "Content-Type" header
    headers       more headers, {name: value}
    body          the body as text (sent as UTF-8), or
    body_hex      the body as bytes, in hexadecimal
    delay_ms      wait this long before the head

The HTML result pages of the engines that scrape them are pages at those
engines' paths ("/html/", "/search", "/web", "/s"); builders of each service's
markup go beside `wiki_answer`.

A recorded request: {"path" (as sent, percent-encoding kept), "query" (the raw
query string), "headers": [[name, value], ...], "client_gone"}. "client_gone"
turns true when the client goes away while its answer is delayed.
"""

from __future__ import annotations

import asyncio
import json
from typing import Any

from aiohttp import web
from local_server import run_program

WIKI_PATH = "/w/api.php"


def wiki_answer(hits: list[dict]) -> dict:
    """The encyclopedia's search answer listing `hits`."""
    search = []
    for hit in hits:
        entry: dict[str, Any] = {"ns": 0}
        for key in ("title", "pageid"):
            if key in hit:
                entry[key] = hit[key]
        entry["size"] = 1000
        entry["wordcount"] = 100
        if "snippet" in hit:
            entry["snippet"] = hit["snippet"]
        entry["timestamp"] = "2024-01-01T00:00:00Z"
        search.append(entry)
    return {"batchcomplete": "", "query": {"searchinfo": {"totalhits": len(search)}, "search": search}}


class SearchServer:
    def __init__(self) -> None:
        self.pages: dict[str, dict] = {}
        self.requests: list[dict] = []
        self.port = 0
        self._runner: web.AppRunner | None = None

    async def start(self) -> int:
        app = web.Application()
        app.router.add_get("/{tail:.*}", self._handle)
        self._runner = web.AppRunner(app, access_log=None, shutdown_timeout=0.5)
        await self._runner.setup()
        site = web.TCPSite(self._runner, "127.0.0.1", 0)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]
        return self.port

    async def stop(self) -> None:
        if self._runner is not None:
            await self._runner.cleanup()

    async def _handle(self, request: web.Request) -> web.StreamResponse:
        path, _, query = request.raw_path.partition("?")
        record = {
            "path": path,
            "query": query,
            "headers": [[k, v] for k, v in request.headers.items()],
            "client_gone": False,
        }
        self.requests.append(record)
        page = self.pages.get(path)
        if page is None:
            return web.Response(status=404, text="no such page")
        try:
            if not await self._delay(request, page.get("delay_ms", 0)):
                record["client_gone"] = True
                return web.Response(status=499)
        except asyncio.CancelledError:
            record["client_gone"] = True
            raise
        headers = dict(page.get("headers", {}))
        if "content_type" in page:
            headers["Content-Type"] = page["content_type"]
        return web.Response(status=page.get("status", 200), body=self._body(page), headers=headers)

    @staticmethod
    async def _delay(request: web.Request, delay_ms: int) -> bool:
        """Waits `delay_ms`; False as soon as the client has gone."""
        loop = asyncio.get_running_loop()
        end = loop.time() + delay_ms / 1000
        while True:
            transport = request.transport
            if transport is None or transport.is_closing():
                return False
            left = end - loop.time()
            if left <= 0:
                return True
            await asyncio.sleep(min(left, 0.01))

    @staticmethod
    def _body(page: dict) -> bytes:
        if "body_hex" in page:
            return bytes.fromhex(page["body_hex"])
        return page.get("body", "").encode()


def _commands(server: SearchServer) -> dict[str, Any]:
    def page(command: dict) -> dict:
        answer = dict(command)
        del answer["cmd"]
        server.pages[answer.pop("path")] = answer
        return {"ok": True}

    def wiki(command: dict) -> dict:
        answer = command["answer"] if "answer" in command else wiki_answer(command.get("hits", []))
        page = {key: command[key] for key in ("status", "delay_ms") if key in command}
        page["content_type"] = "application/json; charset=utf-8"
        page["body"] = json.dumps(answer, ensure_ascii=False)
        server.pages[WIKI_PATH] = page
        return {"ok": True}

    return {"page": page, "wiki": wiki, "requests": lambda _: {"requests": server.requests}}


if __name__ == "__main__":
    server = SearchServer()
    run_program(server, _commands(server))
