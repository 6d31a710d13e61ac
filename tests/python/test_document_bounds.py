"""Documents and pages built to cost far more than their size shows, read as a
host's session reads them (agentic_parse, agentic_search, web_fetch called
directly), each in a child interpreter whose peak memory above what it held
before the call is measured."""

import http.server
import json
import os
import re
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from sanitizer_support import assert_memory_below

SUPPORT = Path(__file__).resolve().parent.parent / "support"
sys.path.insert(0, str(SUPPORT))
from local_server import ThreadedServer  # noqa: E402
from web_server import WebServer  # noqa: E402

MIB = 1 << 20

# A child interpreter: a session on the workspace, one direct tool call; prints
# the peak growth of resident memory during the call and the output's length,
# and times further calls when given.
CHILD = r"""
import json, sys, time
import rir_uruz

def kib(field):
    for line in open("/proc/self/status"):
        if line.startswith(field):
            return int(line.split()[1])

workspace, tool, args = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
hcl = '''
default_model = "openai/gpt-4o"
providers {
  name = "openai"
  api_key = "test-key"
  base_url = "http://127.0.0.1:9"
  models {
    id = "gpt-4o"
  }
}
'''
session = rir_uruz.Agent.create(hcl).session(workspace, permissive=True)
session.tool("ls", {"path": "."})
open("/proc/self/clear_refs", "w").write("5")
before = kib("VmRSS:")
result = session.tool(tool, args)
growth = (kib("VmHWM:") - before) * 1024
# With more calls to time, each is timed five times in CPU time (the engine's
# threads are the interpreter's), taking turns; the fastest run of each is kept.
# CPU time, unlike the time on the clock, does not grow with the load of the
# machine.
others = [json.loads(a) for a in sys.argv[4:]]
fastest = [None] * len(others)
for _ in range(5 if others else 0):
    for k, call in enumerate(others):
        start = time.process_time()
        session.tool(tool, call)
        took = time.process_time() - start
        fastest[k] = took if fastest[k] is None else min(fastest[k], took)
out = {"growth": growth, "length": len(result.output), "output": result.output[:4000], "seconds": fastest}
print(json.dumps(out))
"""


def call_in_child(workspace: Path, tool: str, args: dict, timed: tuple = ()) -> dict:
    run = subprocess.run(
        [sys.executable, "-c", CHILD, str(workspace), tool, json.dumps(args)] + [json.dumps(a) for a in timed],
        capture_output=True,
        text=True,
        timeout=110,
        env=dict(os.environ),
    )
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout.splitlines()[-1])


@pytest.fixture(scope="module")
def hostile(tmp_path_factory) -> Path:
    """nested-{8000,32000}.docx/.odt/.epub, words.docx and line.docx, from their writers."""
    out = tmp_path_factory.mktemp("hostile")
    subprocess.run([sys.executable, str(SUPPORT / "make_zip_docs.py"), str(out), "hostile"], check=True)
    subprocess.run([sys.executable, str(SUPPORT / "make_markup_docs.py"), str(out), "--deep", "1000000"], check=True)
    return out


def nest(open_tag: str, close_tag: str, depth: int = 8000) -> str:
    return open_tag * depth + close_tag * depth


@pytest.mark.parametrize("depth", [8000, 32000])
@pytest.mark.parametrize("kind", ["html", "xml", "docx", "odt", "epub"])
def test_nested_blocks_end_within_the_budget(hostile, tmp_path, kind, depth):
    # Every block holds its whole subtree's text: 8,000 deep that is 64 million
    # characters, parsed; 32,000 deep the parse stops at the budget, and the tool
    # reads a text file as it is and no archive.
    name = f"nested-{depth}.{kind}"
    if kind == "html":
        (tmp_path / name).write_text("<html><body>" + nest("<p>w ", "</p>", depth) + "</body></html>")
    elif kind == "xml":
        (tmp_path / name).write_text("<r>" + nest("<p>w ", "</p>", depth) + "</r>")
    else:
        (tmp_path / name).write_bytes((hostile / name).read_bytes())
    run = call_in_child(tmp_path, "agentic_parse", {"path": name})
    if depth == 8000:
        assert run["output"].startswith(f"# Agentic Parse: `{tmp_path / name}`")
        blocks = int(run["output"].split("- **Blocks**: ")[1].split()[0])
        assert blocks >= depth, run["output"][:400]
    else:
        refused = "### Raw Content" if kind in ("html", "xml") else "it appears to be a binary file"
        assert refused in run["output"], run["output"][:400]
    assert_memory_below(run["growth"], 128 * MIB, run["growth"])


def test_deep_multiparts_cost_what_the_same_text_alone_does(hostile):
    deep = call_in_child(hostile, "agentic_parse", {"path": "deep.eml"})
    flat = call_in_child(hostile, "agentic_parse", {"path": "flat.eml"})
    assert "- **Words**: " in deep["output"]
    assert_memory_below(deep["growth"], 2 * flat["growth"] + 4 * MIB, (deep["growth"], flat["growth"]))


def test_a_parse_builds_no_more_than_its_budget(hostile, tmp_path):
    # Two members of 240 MiB of words: the parse stops at 64 MiB of text.
    for name in ("words", "empty"):
        (tmp_path / name).mkdir()
    (tmp_path / "words" / "words.docx").write_bytes((hostile / "words.docx").read_bytes())
    words = call_in_child(tmp_path / "words", "agentic_search", {"query": "words"})
    assert_memory_below(words["growth"], 128 * MIB, words["growth"])
    # Ten million empty elements build nothing: the parse holds the file's text
    # alone, and the search reads no plain text of a file that size.
    (tmp_path / "empty" / "empty.xml").write_text("<r>" + "<a/>" * 10_000_000 + "</r>")
    empty = call_in_child(tmp_path / "empty", "agentic_search", {"query": "anything"})
    assert_memory_below(empty["growth"], 40 * MIB + 16 * MIB, empty["growth"])


def test_reports_cut_long_lines(hostile, tmp_path):
    (tmp_path / "line.docx").write_bytes((hostile / "line.docx").read_bytes())
    report = call_in_child(tmp_path, "agentic_parse", {"path": "line.docx"})
    assert report["length"] < 4000, report["length"]
    assert "x … [20971027 more characters]" in report["output"]
    for mode in ("fast", "deep"):
        found = call_in_child(tmp_path, "agentic_search", {"query": "needle", "mode": mode})
        assert found["length"] < 8000, (mode, found["length"])
        assert "x … [20971027 more characters]" in found["output"]


def test_sheets_cost_what_their_text_does(tmp_path):
    # 40,000 rows of four cells written by openpyxl: read as a stream, not as a
    # tree of every element and attribute (500 bytes a cell).
    subprocess.run([sys.executable, str(SUPPORT / "make_zip_docs.py"), str(tmp_path), "--bench", "4000"], check=True)
    (tmp_path / "long.docx").unlink()
    run = call_in_child(tmp_path, "agentic_parse", {"path": "long.xlsx"})
    assert "- **Blocks**: 1 (non-empty: 1)" in run["output"]
    assert_memory_below(run["growth"], 16 * MIB, run["growth"])


@pytest.mark.parametrize("unit", ["<li><dd>x", "<div/>x"])
def test_nests_the_depth_guard_missed_take_time_in_proportion_to_the_page(tmp_path, unit):
    # Items in definitions, divisions closed by a slash: pages the builder nests
    # as deep as they are long. Four times the page, about four times the time.
    (tmp_path / "once.html").write_text("<!DOCTYPE html><body>" + unit * 40_000)
    (tmp_path / "four.html").write_text("<!DOCTYPE html><body>" + unit * 160_000)
    calls = ({"path": "once.html"}, {"path": "four.html"})
    once, four = call_in_child(tmp_path, "agentic_parse", calls[0], timed=calls)["seconds"]
    assert four / once < 8, (once, four)


class Pages(http.server.BaseHTTPRequestHandler):
    pages: dict[str, bytes] = {}

    def do_GET(self):  # noqa: N802 - the handler's own name
        body = self.pages[self.path]
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def test_fetched_pages_convert_within_the_body_bound(tmp_path):
    Pages.pages = {"/lists": ("<!DOCTYPE html><html><body><ul>" + "<li><dd>x" * 19_440).encode()}
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Pages)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        url = f"http://127.0.0.1:{server.server_address[1]}/lists"
        run = call_in_child(tmp_path, "web_fetch", {"url": url})
    finally:
        server.shutdown()
        server.server_close()
    assert run["length"] <= 5 * MIB + 32, run["length"]
    assert_memory_below(run["growth"], 64 * MIB, run["growth"])


@pytest.fixture(scope="module")
def web_pages():
    """The test web server; `route(name, answer)` serves `answer` and gives its address."""
    server = ThreadedServer(WebServer(), "web-pages")

    def route(name: str, answer: dict) -> str:
        server.read(lambda: server.server.routes.__setitem__(f"/{name}", answer))
        return f"http://127.0.0.1:{server.server.ports[0]}/{name}"

    yield route
    server.close()


@pytest.mark.parametrize(
    ("coding", "size"),
    [
        pytest.param("br", 1 << 30, id="a gigabyte behind brotli"),
        pytest.param(["gzip", "gzip"], 256 * MIB, id="gzip in gzip"),
        pytest.param(["br", "gzip"], 256 * MIB, id="brotli in gzip"),
    ],
)
def test_compressed_pages_are_held_to_the_body_bound_as_they_decode(tmp_path, web_pages, coding, size):
    # A few kilobytes on the wire, each read of which decodes to far more than the
    # bound: the body stops at the bound, whatever its coding.
    url = web_pages("-".join([coding] if isinstance(coding, str) else coding), {"size": size, "encoding": coding})
    run = call_in_child(tmp_path, "web_fetch", {"url": url})
    found = re.fullmatch(r"Response too large: (\d+) bytes \(max: 5242880 bytes\)", run["output"])
    assert found, run["output"]
    assert 5 * MIB < int(found[1]) < 6 * MIB
    assert_memory_below(run["growth"], 64 * MIB, run["growth"])


def many_attributes(count: int) -> dict:
    page = "<!DOCTYPE html><html><body><p " + " ".join(f"a{i}=v" for i in range(count)) + ">words</p></body></html>"
    return {"content_type": "text/html", "body": page}


@pytest.mark.parametrize("format", ["markdown", "text"])
def test_a_tag_of_many_attributes_converts_in_time_in_proportion_to_the_page(tmp_path, web_pages, format):
    # The page parser compares each attribute of a tag with all those before it.
    calls = (
        {"url": web_pages("attributes-10000", many_attributes(10_000)), "format": format},
        {"url": web_pages("attributes-40000", many_attributes(40_000)), "format": format},
    )
    run = call_in_child(tmp_path, "web_fetch", calls[0], timed=calls)
    assert run["output"] == "words"
    once, four = run["seconds"]
    assert four / once < 8, (once, four)
