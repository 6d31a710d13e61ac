"""web_fetch called through a session on pages served from 127.0.0.1: a body is read
by the charset its answer declares, and a compressed body whose coded stream stops
short is a failure, never a page."""

import base64
import gzip
import os
import sys

import pytest

from rir_uruz import Agent

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support")
sys.path.insert(0, SUPPORT)
from local_server import ThreadedServer  # noqa: E402
from web_server import WebServer  # noqa: E402

# No model is asked: the tool is called directly.
HCL = """
default_model = "openai/gpt-4o"
providers {
  name = "openai"
  api_key = "test-key"
  base_url = "http://127.0.0.1:9"
  models {
    id = "gpt-4o"
  }
}
"""

CAFE = "café crème"


@pytest.fixture(scope="module")
def web():
    server = ThreadedServer(WebServer(), "web-pages")
    yield server
    server.close()


@pytest.fixture
def fetch(web, tmp_path):
    """Serves `answer` at a path of its own and fetches it with `args`."""
    session = Agent.create(HCL).session(str(tmp_path), permissive=True)
    count = iter(range(1_000_000))

    def call(answer: dict, **args):
        path = f"/page/{next(count)}"
        web.read(lambda: web.server.routes.__setitem__(path, answer))
        return session.tool("web_fetch", {"url": f"http://127.0.0.1:{web.server.ports[0]}{path}", **args})

    return call


def served(content_type: str, body: bytes) -> dict:
    return {"content_type": content_type, "body_base64": base64.b64encode(body).decode()}


CHARSETS = [
    pytest.param("text/plain; charset=ISO-8859-1", CAFE.encode("latin-1"), "html", CAFE, id="latin1 text"),
    pytest.param(
        "text/html; charset=ISO-8859-1", f"<p>{CAFE}</p>".encode("latin-1"), "markdown", CAFE, id="latin1 page"
    ),
    pytest.param(
        "text/html",
        f'<meta charset="windows-1252"><p>“{CAFE}”</p>'.encode("cp1252"),
        "text",
        f"“{CAFE}”",
        id="windows-1252 in a meta",
    ),
    pytest.param(
        "text/html",
        f'<meta http-equiv="Content-Type" content="text/html; charset=iso-8859-1"><p>{CAFE}</p>'.encode("latin-1"),
        "markdown",
        CAFE,
        id="latin1 in a pragma",
    ),
    pytest.param("text/plain; charset=utf-16", CAFE.encode("utf-16"), "html", CAFE, id="utf-16 with its mark"),
    pytest.param(
        "text/plain; charset=utf-16", b"\xfe\xff" + CAFE.encode("utf-16-be"), "html", CAFE, id="utf-16 big-endian mark"
    ),
    pytest.param(
        "text/html; charset=utf-16le", f"<p>{CAFE}</p>".encode("utf-16-le"), "markdown", CAFE, id="utf-16le, no mark"
    ),
    pytest.param("text/html", "\ufeff<p>é</p>".encode("utf-16-le"), "markdown", "é", id="a mark alone"),
    pytest.param("text/plain; charset=no-such-charset", CAFE.encode(), "html", CAFE, id="unknown charset: UTF-8"),
    pytest.param("text/plain", b"ok\x80!", "html", "ok\ufffd!", id="nothing declared: UTF-8 repaired"),
]


@pytest.mark.parametrize(("content_type", "body", "format", "want"), CHARSETS)
def test_a_body_is_read_by_its_declared_charset(fetch, content_type, body, format, want):
    result = fetch(served(content_type, body), format=format)
    assert (result.exit_code, result.output) == (0, want)


# A page of about 12 KB that does not compress to nothing.
PAGE = " ".join(str(i * 7919 % 10007) for i in range(2400))
HALF = len(gzip.compress(PAGE.encode(), compresslevel=1)) // 2

CUT = [
    pytest.param("gzip", "length", HALF, id="gzip cut in half"),
    pytest.param("gzip", "chunked", HALF, id="gzip cut in half, chunked"),
    pytest.param("gzip", "chunked", -4, id="gzip without its length, chunked"),
    pytest.param("deflate", "length", 100, id="deflate cut"),
    pytest.param("deflate", "chunked", 100, id="deflate cut, chunked"),
    pytest.param("br", "close", 300, id="brotli cut, close-delimited"),
    pytest.param("br", "close", -4, id="brotli without its last bytes"),
]


@pytest.mark.parametrize(("coding", "framing", "keep"), CUT)
def test_a_coded_body_cut_short_fails(fetch, coding, framing, keep):
    answer = {"content_type": "text/plain", "body": PAGE, "encoding": coding, "framing": framing}
    whole = fetch(answer)
    assert (whole.exit_code, whole.output) == (0, PAGE)
    cut = fetch({**answer, "keep": keep})
    assert cut.exit_code == 1
    assert cut.output == f"Failed to read response body: Compressed body cut short: its {coding} stream ends early"
