#!/usr/bin/env python3
"""Runs one case of a misbehaving peer (misbehaving_peer.py) against the module in
this interpreter and prints one JSON object: what the calls gave, the peak memory
the case took over what the process held before it, what it still holds after
(freed memory given back first), and the seconds it took.

    limits_probe.py CASE N [TIMEOUT_SECS]

With PROBE_MAX_MESSAGE_BYTES set, a stdio server's block sets that bound.

Meant to run in a child interpreter of its own, so that its peak is the case's,
with MALLOC_MMAP_THRESHOLD_ set: otherwise the allocator keeps freed large blocks
and what is still held cannot be told from what was freed.
"""

import ctypes
import json
import os
import subprocess
import sys
import tempfile
import time

from rir_uruz import Agent, HttpTransport, SessionOptions, StdioTransport, WebSocketTransport

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "misbehaving_peer.py")
PROVIDER = """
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


def status_kb(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak():
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")


def stdio_block(mode, n, timeout):
    args = json.dumps([PEER, "mcp-stdio", mode, str(n)])
    bound = os.environ.get("PROBE_MAX_MESSAGE_BYTES")
    bound_line = f"  max_message_bytes = {bound}\n" if bound else ""
    return f"""
mcp_servers {{
  name = "p"
  transport = "stdio"
  command = {json.dumps(sys.executable)}
  args = {args}
  tool_timeout_secs = {timeout}
{bound_line}}}
"""


def http_block(kind, url, timeout, extra=""):
    return f"""
mcp_servers {{
  name = "p"
  transport = "{kind}"
  url = "{url}"
  tool_timeout_secs = {timeout}
{extra}
}}
"""


class HttpPeer:
    def __init__(self, mode, n):
        self.dir = tempfile.mkdtemp()
        self.port_file = os.path.join(self.dir, "port")
        self.process = subprocess.Popen([sys.executable, PEER, "http", mode, self.port_file, str(n)])
        while not os.path.exists(self.port_file):
            if self.process.poll() is not None:
                raise RuntimeError("the peer ended")
            time.sleep(0.02)
        with open(self.port_file) as f:
            self.base = f"http://127.0.0.1:{f.read()}"

    def log(self):
        try:
            with open(self.port_file + ".log") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def stop(self):
        self.process.kill()
        self.process.wait()


def call(session, text):
    result = session.tool("mcp__p__echo", {"text": text})
    return result.output


def summary(output):
    """A call's text, shortened: its length and its start."""
    return {"length": len(output), "start": output[:200]}


def run(case, n, timeout):
    peer = None
    outcome = {}
    setup = None
    action = None
    if case.startswith("stdio_"):
        mode = case[len("stdio_") :]
        if mode == "deep":

            def setup():
                agent = Agent.create(PROVIDER)
                return agent.session(tempfile.mkdtemp(), permissive=True)

            def action(session):
                try:
                    session.add_mcp_server(
                        "p", command=sys.executable, args=[PEER, "mcp-stdio", "deep", str(n)], timeout_ms=timeout * 1000
                    )
                    outcome["added"] = True
                except Exception as error:  # noqa: BLE001 (the text is the outcome)
                    outcome["error"] = str(error)
        else:

            def setup():
                agent = Agent.create(PROVIDER + stdio_block(mode, n, timeout))
                return agent.session(tempfile.mkdtemp(), permissive=True)

            def action(session):
                if mode == "no_result":
                    outcome["none"] = call(session, "none")
                    outcome["null"] = call(session, "null")
                    return
                if mode in ("half_exit", "whole_exit"):
                    outcome["big"] = call(session, "big")
                    return
                outcome["big"] = summary(call(session, "big"))
                outcome["after"] = call(session, "after")
    elif case in ("http_json_body", "http_endless_event", "http_charset"):
        peer = HttpPeer(case[len("http_") :], n)

        def setup():
            agent = Agent.create(PROVIDER + http_block("streamable-http", peer.base + "/mcp", timeout))
            return agent.session(tempfile.mkdtemp(), permissive=True)

        def action(session):
            outcome["big"] = summary(call(session, "big"))
            outcome["after"] = call(session, "after")
    elif case == "sse_endless":
        peer = HttpPeer("sse_endless", n)

        # The listener reads from the moment the agent connects: the measure takes
        # in the agent's making, after one made before to count no first-use costs.
        def setup():
            workspace = tempfile.mkdtemp()
            Agent.create(PROVIDER).session(workspace, permissive=True)
            return workspace

        def action(workspace):
            agent = Agent.create(PROVIDER + http_block("http", peer.base, timeout))
            session = agent.session(workspace, permissive=True)
            while "sent" not in peer.log():
                time.sleep(0.05)
            outcome["after"] = call(session, "after")
            outcome["requests"] = [line for line in peer.log() if line != "sent"][:3]
    elif case == "oauth_token":
        peer = HttpPeer("token", n)

        def setup():
            workspace = tempfile.mkdtemp()
            Agent.create(PROVIDER).session(workspace)
            return workspace

        oauth = f"""
  oauth {{
    auth_url = "http://127.0.0.1:9/a"
    token_url = "{peer.base}/token"
    client_id = "c"
    redirect_uri = "http://127.0.0.1:9/b"
  }}"""

        def action(workspace):
            agent = Agent.create(PROVIDER + http_block("streamable-http", peer.base + "/mcp", timeout, oauth))
            outcome["status"] = agent.session(workspace).mcp_status()["p"]
    elif case in ("ekt_stdio", "ekt_http", "ekt_websocket"):
        if case != "ekt_stdio":
            peer = HttpPeer("ekt", n)

        def setup():
            return Agent.create(PROVIDER)

        def action(agent):
            options = SessionOptions()
            if case == "ekt_http":
                options.ekt_transport = HttpTransport(peer.base + "/ekt")
            elif case == "ekt_websocket":
                options.ekt_transport = WebSocketTransport(peer.base.replace("http://", "ws://") + "/ekt-ws")
            else:
                options.ekt_transport = StdioTransport(sys.executable, [PEER, "ekt-stdio", "endless", str(n)])
            agent.session(tempfile.mkdtemp(), options)
            outcome["session"] = True
    else:
        raise SystemExit(f"unknown case {case}")

    subject = setup()
    before = status_kb("VmRSS")
    reset_peak()
    start = time.monotonic()
    action(subject)
    seconds = time.monotonic() - start
    peak = status_kb("VmHWM")
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    held = status_kb("VmRSS")
    if peer:
        peer.stop()
    return {
        "outcome": outcome,
        "peak_mb": round((peak - before) / 1024, 1),
        "held_mb": round((held - before) / 1024, 1),
        "seconds": round(seconds, 2),
    }


def main():
    case, n = sys.argv[1], int(sys.argv[2])
    timeout = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    print(json.dumps(run(case, n, timeout)), flush=True)
    os._exit(0)


if __name__ == "__main__":
    main()
