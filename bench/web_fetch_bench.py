"""The Markdown form of a large page as a user meets it, against a reference
measured in the same run (ratio: ours / reference, lower is better; median and
range over the blocks of a run).

The page is pandoc's standalone HTML of a generated long Markdown text (GFM: headings,
paragraphs with emphasis, links and code, nested lists, tables, code blocks and
quotes), about 2 MB, served by a local aiohttp server on 127.0.0.1.

  ours       `Session.tool("web_fetch", {"url": ...})`: the request, the body and
             the conversion to Markdown, through the Python API
  reference  the same page fetched with `http.client` and converted with
             `html2text.html2text`

    PYTHONPATH=build/default/python python3 bench/web_fetch_bench.py [blocks]
"""

from __future__ import annotations

import asyncio
import http.client
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import html2text
from aiohttp import web

import rir_uruz

TARGET_BYTES = 2_000_000


def markdown_text() -> str:
    parts = []
    n = 0
    while sum(len(p) for p in parts) < TARGET_BYTES // 2:
        n += 1
        parts.append(
            f"""
## Section {n}

Paragraph {n} with *emphasis*, **strong words**, `inline code` and a
[link to page {n}](https://example.com/page/{n}). Some longer prose follows so
that the text wraps over several lines, as documentation pages do; it mentions
values like 3 < 4 & 5 > 2 and names like snake_case_{n}.

- item one of {n}
- item two with a [link](https://example.com/{n})
    - nested item
    - another nested item
- item three

1. first
2. second

> A quote in section {n}, spanning
> two lines.

| Name | Value | Note |
|------|-------|------|
| a{n} | {n}   | first row |
| b{n} | {n * 2} | second row |

```python
def section_{n}():
    return {n}
```
"""
        )
    return "".join(parts)


def make_page() -> bytes:
    done = subprocess.run(
        ["pandoc", "--standalone", "--metadata", "title=Bench", "-f", "gfm", "-t", "html"],
        input=markdown_text().encode(),
        capture_output=True,
        check=True,
    )
    return done.stdout


class PageServer:
    def __init__(self, page: bytes) -> None:
        self.page = page
        self.port = 0
        self._loop = asyncio.new_event_loop()
        started = threading.Event()

        async def start() -> None:
            app = web.Application()
            app.router.add_get("/page", self._page)
            self._runner = web.AppRunner(app, access_log=None)
            await self._runner.setup()
            site = web.TCPSite(self._runner, "127.0.0.1", 0)
            await site.start()
            self.port = site._server.sockets[0].getsockname()[1]

        def serve() -> None:
            asyncio.set_event_loop(self._loop)
            self._loop.run_until_complete(start())
            started.set()
            self._loop.run_forever()

        self._thread = threading.Thread(target=serve, daemon=True)
        self._thread.start()
        started.wait(30)

    async def _page(self, _: web.Request) -> web.Response:
        return web.Response(body=self.page, content_type="text/html", charset="utf-8")

    def close(self) -> None:
        asyncio.run_coroutine_threadsafe(self._runner.cleanup(), self._loop).result(30)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(30)


def reference(port: int) -> float:
    start = time.perf_counter()
    conn = http.client.HTTPConnection("127.0.0.1", port)
    conn.request("GET", "/page")
    body = conn.getresponse().read().decode("utf-8", errors="replace")
    conn.close()
    text = html2text.html2text(body)
    elapsed = time.perf_counter() - start
    assert "Section 1" in text
    return elapsed


def ours(session, url: str) -> float:
    start = time.perf_counter()
    result = session.tool("web_fetch", {"url": url})
    elapsed = time.perf_counter() - start
    assert result.exit_code == 0 and "## Section 1" in result.output, result.output[:200]
    return elapsed


def main() -> None:
    blocks = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    page = make_page()
    server = PageServer(page)
    url = f"http://127.0.0.1:{server.port}/page"
    agent = rir_uruz.Agent.create(
        'default_model = "openai/gpt-4o"\nproviders {\n  name = "openai"\n  api_key = "k"\n'
        '  base_url = "http://127.0.0.1:9"\n  models {\n    id = "gpt-4o"\n  }\n}\n'
    )
    with tempfile.TemporaryDirectory() as workspace:
        session = agent.session(workspace, permissive=True)
        ours(session, url)
        reference(server.port)
        ratios, mine, theirs = [], [], []
        for _ in range(blocks):
            a = ours(session, url)
            b = reference(server.port)
            mine.append(a)
            theirs.append(b)
            ratios.append(a / b)
    server.close()
    print(f"page: {len(page)} bytes of pandoc HTML")
    print(f"web_fetch markdown: median {statistics.median(mine) * 1e3:.1f} ms")
    print(f"http.client + html2text: median {statistics.median(theirs) * 1e3:.1f} ms")
    print(
        f"ratio ours/reference: median {statistics.median(ratios):.3f} (range {min(ratios):.3f}..{max(ratios):.3f}), target <= 0.1"
    )


if __name__ == "__main__":
    main()
