"""Stand-ins for the web search services, over HTTP on 127.0.0.1 (port 0): the
encyclopedia's JSON search interface, and pages of any charset at any path.

Run as a program it listens on a free port, prints it on a line of its own on
standard output, and takes commands as JSON lines on standard input, answering
each with one JSON line:

    {"cmd": "wiki", "hits": [...], ...}  the encyclopedia's answer  -> {"ok": true}
    {"cmd": "wiki", "answer": {...}}     that object as the answer  -> {"ok": true}
    {"cmd": "page", "path": p, ...}      serve a page at `p`        -> {"ok": true}
    {"cmd": "results", "engine": e, "items": [...], ...}
                                         e's result page at e's path -> {"ok": true}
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
    repeat        the body sent this many times over (1)
    gzip          sent gzip-compressed, with "Content-Encoding: gzip"; the
                  repeated body is compressed piece by piece, never held whole
    delay_ms      wait this long before the head

The HTML result pages of the engines that scrape them are served at those
engines' paths: "ddg" at "/html/", "brave" at "/search", "sogou" at "/web" and
"360" at "/s". `result_page` writes each service's markup around the items, each
{"title", "href", "snippet"} ("mdurl" too for 360; a key left out is left out of
the markup: no "href" is an anchor without one), or {"html": text} put in as it
is. "results" also takes the page options "status", "headers" and "delay_ms".

A recorded request: {"path" (as sent, percent-encoding kept), "query" (the raw
query string), "headers": [[name, value], ...], "client_gone"}. "client_gone"
turns true when the client goes away while its answer is delayed.
"""

from __future__ import annotations

import asyncio
import html
import json
import zlib
from typing import Any

from aiohttp import web
from local_server import run_program, start_app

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


RESULT_PATHS = {"ddg": "/html/", "brave": "/search", "sogou": "/web", "360": "/s"}


def _attr(name: str, item: dict, key: str) -> str:
    return f' {name}="{html.escape(item[key])}"' if key in item else ""


def _ddg_item(item: dict) -> str:
    href = _attr("href", item, "href")
    return (
        '<div class="result results_links results_links_deep web-result">'
        '<div class="links_main links_deep result__body">'
        f'<h2 class="result__title"><a rel="nofollow" class="result__a"{href}>{html.escape(item.get("title", ""))}</a>'
        "</h2>"
        '<div class="result__extras"><div class="result__extras__url">'
        f'<a class="result__url"{href}>shown address</a></div></div>'
        f'<a class="result__snippet"{href}>{html.escape(item.get("snippet", ""))}</a>'
        '<div class="clear"></div></div></div>'
    )


def _brave_item(item: dict) -> str:
    return (
        '<div class="snippet svelte-1v7y8c" data-type="web" data-pos="0">'
        '<div class="result-wrapper"><div class="result-content">'
        f'<a class="svelte-14r20fy l1"{_attr("href", item, "href")}>'
        '<div class="site-name-wrapper"><div class="site-name-content">site</div></div>'
        f'<div class="title search-snippet-title line-clamp-1">{html.escape(item.get("title", ""))}</div></a>'
        '<div class="generic-snippet"><div class="content desktop-default-regular t-primary line-clamp-dynamic">'
        f"{html.escape(item.get('snippet', ''))}</div></div></div></div></div>"
    )


def _sogou_item(item: dict) -> str:
    return (
        '<div class="vrwrap"><h3 class="vr-title">'
        f'<a id="sogou_vr_30000000_title_0" target="_blank"{_attr("href", item, "href")}>'
        f"{html.escape(item.get('title', ''))}</a></h3>"
        f'<div class="fz-mid space-txt">{html.escape(item.get("snippet", ""))}</div></div>'
    )


def _so360_item(item: dict) -> str:
    return (
        '<li class="res-list" data-lazyload="1"><h3 class="res-title">'
        f'<a target="_blank"{_attr("href", item, "href")}{_attr("data-mdurl", item, "mdurl")}>'
        f"{html.escape(item.get('title', ''))}</a></h3>"
        f'<p class="res-desc">{html.escape(item.get("snippet", ""))}</p></li>'
    )


_ITEMS = {"ddg": _ddg_item, "brave": _brave_item, "sogou": _sogou_item, "360": _so360_item}
_FRAMES = {
    "ddg": ('<div id="links" class="results">', "</div>"),
    "brave": ('<div id="results" class="snippets">', "</div>"),
    "sogou": ('<div class="results">', "</div>"),
    "360": ('<ul class="result">', "</ul>"),
}


def result_page(engine: str, items: list[dict]) -> str:
    """`engine`'s result page listing `items` in order."""
    write = _ITEMS[engine]
    body = "".join(item["html"] if "html" in item else write(item) for item in items)
    head, tail = _FRAMES[engine]
    return (
        '<!DOCTYPE html><html><head><meta charset="utf-8"><title>results</title>'
        "<script>var nav = '<div class=\"result\">';</script></head>"
        f'<body><div id="header">search</div>{head}{body}{tail}<div id="footer">more</div></body></html>'
    )


class SearchServer:
    def __init__(self) -> None:
        self.pages: dict[str, dict] = {}
        self.requests: list[dict] = []
        self.port = 0
        self._runner: web.AppRunner | None = None

    async def start(self) -> int:
        app = web.Application()
        app.router.add_get("/{tail:.*}", self._handle)
        self._runner, self.port = await start_app(app)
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
        if page.get("gzip"):
            headers["Content-Encoding"] = "gzip"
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
        if "sent" not in page:
            body = bytes.fromhex(page["body_hex"]) if "body_hex" in page else page.get("body", "").encode()
            repeat = page.get("repeat", 1)
            if page.get("gzip"):
                coder = zlib.compressobj(9, zlib.DEFLATED, 31)
                pieces = []
                # Up to 1 MiB of the repeated body at a time.
                run = max(1, (1 << 20) // max(1, len(body)))
                for start in range(0, repeat, run):
                    pieces.append(coder.compress(body * min(run, repeat - start)))
                pieces.append(coder.flush())
                page["sent"] = b"".join(pieces)
            else:
                page["sent"] = body * repeat
        return page["sent"]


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

    def results(command: dict) -> dict:
        engine = command["engine"]
        page = {key: command[key] for key in ("status", "headers", "delay_ms") if key in command}
        page["content_type"] = "text/html; charset=utf-8"
        page["body"] = result_page(engine, command.get("items", []))
        server.pages[RESULT_PATHS[engine]] = page
        return {"ok": True}

    return {
        "page": page,
        "wiki": wiki,
        "results": results,
        "requests": lambda _: {"requests": server.requests},
    }


if __name__ == "__main__":
    server = SearchServer()
    run_program(server, _commands(server))
