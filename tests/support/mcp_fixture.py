#!/usr/bin/env python3
"""A small MCP server over stdio, on the standard library alone, for the client's
tests and benchmarks. One JSON-RPC message per line on stdin and stdout.

Usage: mcp_fixture.py [MODE [N]]. Every mode answers "initialize" and
"tools/list" like an ordinary server; the tools are "echo" (its arguments back as
JSON text), "received" (every line read so far, as a JSON array of texts) and
"env" (the server's environment as a JSON object). The mode changes one thing:

  echo            nothing (the default)
  out_of_order    holds calls of the tool "pair" until two are waiting, then
                  answers the second first
  silent          never answers a tool call
  exit_mid_call   exits with status 3 when a tool call arrives
  bad_utf8        writes a line that is not UTF-8 and one that is not JSON before
                  every answer
  ping_collide    before answering a tool call, sends a "ping" request with the
                  call's own id and a request of an unknown method, waits for both
                  answers and returns them as the call's text
  notify_200      sends 200 notifications before answering "initialize"
  stderr_1mib     writes 1 MiB to stderr (one long line, then short ones) before
                  answering each tool call
  no_stdin        never reads stdin, not even the handshake, and sleeps
  close_stdin     closes its stdin at once, says so in a "notifications/message"
                  and sleeps
  paged N         lists one tool per page over N pages, chained by "nextCursor"
  grandchild      starts a child of its own ("sleep 300") that keeps running
  stubborn        ignores SIGTERM and the end of its input
  outcomes        also lists "fail_rpc" (answers with a JSON-RPC error), "fail_flag"
                  (a result flagged "isError"), "empty" (no content) and "slow"
                  (sleeps "seconds", or waits for the file "gate", before
                  answering)

With FIXTURE_LOG set to a file, the server appends "slow started" there when a
"slow" call arrives and "input ended" when its input ends.
"""

import json
import os
import signal
import subprocess
import sys
import time

MODE = sys.argv[1] if len(sys.argv) > 1 else "echo"
ARG = int(sys.argv[2]) if len(sys.argv) > 2 else 0

out = sys.stdout.buffer
received = []


def send(message):
    out.write(json.dumps(message, separators=(",", ":")).encode() + b"\n")
    out.flush()


def result(id_, value):
    send({"jsonrpc": "2.0", "id": id_, "result": value})


def text_result(id_, text):
    result(id_, {"content": [{"type": "text", "text": text}], "isError": False})


def tool(name):
    return {"name": name, "description": f"The {name} tool", "inputSchema": {"type": "object"}}


def read_message():
    line = sys.stdin.buffer.readline()
    if not line:
        return None
    received.append(line.decode("utf-8", "replace").rstrip("\n"))
    return json.loads(line)


def note(line):
    path = os.environ.get("FIXTURE_LOG")
    if path:
        with open(path, "a") as log:
            log.write(line + "\n")


def list_tools(id_, params):
    if MODE == "outcomes":
        names = ["echo", "fail_rpc", "fail_flag", "empty", "slow"]
        result(id_, {"tools": [tool(name) for name in names]})
        return
    if MODE != "paged":
        result(id_, {"tools": [tool("echo"), tool("received"), tool("env"), tool("pair")]})
        return
    page = int((params or {}).get("cursor", "1"))
    page_result = {"tools": [tool(f"tool{page}")]}
    if page < ARG:
        page_result["nextCursor"] = str(page + 1)
    result(id_, page_result)


held = []


def call_tool(id_, params):
    name = params.get("name")
    arguments = params.get("arguments")
    if MODE == "silent":
        return
    if MODE == "exit_mid_call":
        sys.exit(3)
    if MODE == "bad_utf8":
        out.write(b"\xff\xfe not utf-8 \xc3\x28\n")
        out.write(b"this is not json\n")
        out.flush()
    if MODE == "stderr_1mib":
        sys.stderr.write("x" * (512 * 1024) + "\n")
        for i in range(512):
            sys.stderr.write(f"stderr line {i} " + "y" * 1000 + "\n")
        sys.stderr.flush()
    if MODE == "ping_collide":
        send({"jsonrpc": "2.0", "id": id_, "method": "ping"})
        send({"jsonrpc": "2.0", "id": "other", "method": "sampling/createMessage", "params": {}})
        answers = [read_message(), read_message()]
        text_result(id_, json.dumps(answers, separators=(",", ":")))
        return
    if name == "pair" and MODE == "out_of_order":
        held.append(id_)
        if len(held) == 2:
            for waiting in reversed(held):
                text_result(waiting, f"answer {waiting}")
            held.clear()
        return
    if MODE == "outcomes" and name == "fail_rpc":
        send({"jsonrpc": "2.0", "id": id_, "error": {"code": -32000, "message": "tool exploded"}})
        return
    if MODE == "outcomes" and name == "fail_flag":
        result(id_, {"content": [{"type": "text", "text": "bad input  \n\n"}], "isError": True})
        return
    if MODE == "outcomes" and name == "empty":
        result(id_, {"content": []})
        return
    if MODE == "outcomes" and name == "slow":
        note("slow started")
        gate = (arguments or {}).get("gate")
        if gate:
            while not os.path.exists(gate):
                time.sleep(0.02)
        else:
            time.sleep(float((arguments or {}).get("seconds", 1)))
        text_result(id_, "slept")
        return
    if name == "received":
        text_result(id_, json.dumps(received))
    elif name == "env":
        text_result(id_, json.dumps(dict(os.environ)))
    else:
        text_result(id_, json.dumps(arguments, separators=(",", ":")))


def main():
    if MODE == "grandchild":
        subprocess.Popen(["sleep", "300"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    if MODE == "stubborn":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if MODE == "close_stdin":
        os.close(0)
        send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info", "data": "stdin closed"}})
    if MODE in ("no_stdin", "close_stdin"):
        while True:
            time.sleep(60)
    while True:
        message = read_message()
        if message is None:
            break
        method = message.get("method")
        id_ = message.get("id")
        if method == "initialize":
            if MODE == "notify_200":
                for i in range(200):
                    send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info", "data": i}})
            result(
                id_,
                {
                    "protocolVersion": "2024-11-05",
                    "capabilities": {"tools": {"listChanged": True}},
                    "serverInfo": {"name": "fixture", "version": "1.0"},
                },
            )
        elif method == "tools/list":
            list_tools(id_, message.get("params"))
        elif method == "tools/call":
            call_tool(id_, message.get("params") or {})
        elif id_ is not None and method is not None:
            send({"jsonrpc": "2.0", "id": id_, "error": {"code": -32601, "message": "Method not found"}})
    note("input ended")
    if MODE == "stubborn":
        while True:
            time.sleep(60)


if __name__ == "__main__":
    main()
