"""The result pages of web_search_bench and its reference reader.

python3 bench/web_search_reference.py page ENGINE BYTES
    writes ENGINE's result page ("ddg", "brave", "sogou", "360") of at least
    BYTES bytes to standard output: the fixture items of the tests, repeated
    with numbered addresses, in tests/support/search_server.py's markup
python3 bench/web_search_reference.py time ENGINE BYTES RUNS
    reads the same page with BeautifulSoup 4 (html.parser) and its `select()`
    on the engine's selectors, the hits made as web_search makes them, and
    prints the median seconds of RUNS runs (after one warm-up) and the number
    of hits
"""

from __future__ import annotations

import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "support"))

from bs4 import BeautifulSoup  # noqa: E402
from search_server import result_page  # noqa: E402

FIXTURES = {
    "ddg": [
        {"title": "Redirected", "href": "//duckduckgo.com/l/?uddg=https%3A%2F%2Fa.example%2F{n}%3Fx%3D1&rut=ab"},
        {"title": "Direct hit {n}", "href": "https://direct.example/{n}", "snippet": "a direct snippet"},
        {"title": "No address"},
    ],
    "brave": [
        {"title": "Brave hit {n}", "href": "https://brave.example/{n}", "snippet": "generic snippet text"},
        {"title": "Relative", "href": "/local/{n}"},
    ],
    "sogou": [
        {"title": "Path {n}", "href": "/link?url={n}", "snippet": "path snippet"},
        {"title": "Scheme relative", "href": "//m.example/{n}"},
        {"title": "Absolute", "href": "https://abs.example/{n}", "snippet": "absolute"},
    ],
    "360": [
        {
            "title": "Both {n}",
            "href": "https://www.so.com/link?m={n}",
            "mdurl": "https://md.example/{n}",
            "snippet": "desc",
        },
        {"title": "Href only", "href": "https://href.example/{n}"},
    ],
}


def page(engine: str, size: int) -> str:
    items: list[dict] = []
    n = 0
    while True:
        for fixture in FIXTURES[engine]:
            n += 1
            items.append({k: v.replace("{n}", str(n)) for k, v in fixture.items()})
        text = result_page(engine, items)
        if len(text.encode()) >= size:
            return text


def text(element) -> str:
    return element.get_text().strip() if element is not None else ""


def unwrap(href: str) -> str:
    from urllib.parse import unquote_to_bytes

    if not href.startswith("//duckduckgo.com/l/"):
        return href
    rest = href
    while rest.startswith("//duckduckgo.com/l/?uddg="):
        rest = rest[len("//duckduckgo.com/l/?uddg=") :]
    try:
        return unquote_to_bytes(rest.split("&", 1)[0]).decode("utf-8")
    except UnicodeDecodeError:
        return href


def hits(engine: str, html: str) -> list[tuple[str, str, str]]:
    soup = BeautifulSoup(html, "html.parser")
    out = []
    if engine == "brave":
        for item in soup.select('div.snippet[data-type="web"]'):
            title = text(item.select_one(".search-snippet-title"))
            content = text(item.select_one(".generic-snippet .content, .snippet-description"))
            link = item.select_one('a[href^="http"]')
            url = link.get("href", "") if link is not None else ""
            if url and title and url.startswith("http"):
                out.append((url, title, content))
        return out
    items, title_sel, snippet_sel = {
        "ddg": (".result", ".result__title a", ".result__snippet"),
        "sogou": ("div.vrwrap, div.rb", "h3 a, .vr-title a", ".str-text, .str_info, .space-txt"),
        "360": ("li.res-list", "h3 a", ".res-desc, .res-rich"),
    }[engine]
    for item in soup.select(items):
        anchor = item.select_one(title_sel)
        if anchor is None:
            continue
        title = text(anchor)
        if engine == "ddg":
            url = unwrap(anchor.get("href", ""))
        elif engine == "sogou":
            href = anchor.get("href", "")
            url = (
                "https:" + href
                if href.startswith("//")
                else "https://www.sogou.com" + href
                if href.startswith("/")
                else href
            )
        else:
            url = anchor.get("data-mdurl", anchor.get("href", ""))
        if title and url:
            out.append((url, title, text(item.select_one(snippet_sel))))
    return out


def main() -> None:
    mode, engine, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
    html = page(engine, size)
    if mode == "page":
        sys.stdout.write(html)
        return
    runs = int(sys.argv[4])
    found = hits(engine, html)
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        found = hits(engine, html)
        times.append(time.perf_counter() - start)
    print(statistics.median(times), len(found))


if __name__ == "__main__":
    main()
