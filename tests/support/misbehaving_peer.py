#!/usr/bin/env python3
"""Peers that misbehave on the wire, for the tests and benchmarks of message limits.
Each speaks just enough of its protocol to get to the fault, on the standard library
alone (stdio) or aiohttp (HTTP), on 127.0.0.1 only.

    misbehaving_peer.py mcp-stdio MODE [N]
    misbehaving_peer.py http MODE PORT_FILE [N]
    misbehaving_peer.py ekt-stdio endless N

MCP over stdio, MODE:
  big_result N   answers a call of "echo" with a result whose text is N bytes
  endless N      writes N bytes of a call's answer and no line feed; later calls
                 end that line first and are answered
  noise N        writes a line of N bytes that is no JSON before each answer
  pings N        sends N "ping" requests before answering a call, reading nothing
                 meanwhile
  deep N         answers "tools/list" with a schema nested N levels deep
  no_result      answers a call of "echo" with neither "result" nor "error", and
                 one of "null" with a null result
  half_exit      writes the start of a call's answer, no line feed, and exits
                 with status 3
  whole_exit     writes a call's whole answer, no line feed, and exits with
                 status 3
Every other call is answered with its "text" argument.

HTTP, MODE (the server binds port 0 and writes its port to PORT_FILE):
  json_body N    streamable HTTP at "/mcp"; a call of "echo" is answered with a
                 JSON body of N bytes
  endless_event N  streamable HTTP; a call of "echo" is answered with an event
                 stream whose one event grows to N bytes and never ends
  charset        streamable HTTP; every answer is an event stream whose type is
                 "text/event-stream; charset=utf-8"
  sse_endless N  HTTP+SSE: "/sse" sends an event of N bytes that never ends, then
                 holds the stream open; "/message" answers in its body. Each
                 request's path is appended to PORT_FILE + ".log", and "sent" once
                 the event's bytes are written
  token N        an OAuth token endpoint at "/token" answering 200 with N bytes
  ekt N          an EKT hook server answering every POST with N bytes, and every
                 request over a WebSocket at "/ekt-ws" with a text message of N
                 bytes naming its id
With N bytes counted as the size of the whole message.

EKT over stdio, "endless N": reads the handshake and writes N bytes of its answer,
no line feed, then reads on until its input ends.
"""

import json
import sys

CHUNK = 1 << 20


def tools_list_result(deep=0):
    schema = {"type": "object"}
    if deep:
        inner = "{}"
        text = '{"type":"object","properties":{"a":' + "[" * deep + inner + "]" * deep + "}}"
        return '{"tools":[{"name":"echo","inputSchema":' + text + "}]}"
    return json.dumps({"tools": [{"name": "echo", "description": "Echo", "inputSchema": schema}]})


INITIALIZE = json.dumps(
    {
        "protocolVersion": "2024-11-05",
        "capabilities": {"tools": {}},
        "serverInfo": {"name": "misbehaving", "version": "1"},
    }
)


def text_result(text):
    return json.dumps({"content": [{"type": "text", "text": text}], "isError": False})


def head_of_answer(id_):
    """The start of a call's answer, before its text."""
    return '{"jsonrpc":"2.0","id":' + json.dumps(id_) + ',"result":{"content":[{"type":"text","text":"'


def write_filler(out, n):
    block = b"x" * CHUNK
    while n > 0:
        out.write(block[: min(n, CHUNK)])
        n -= CHUNK


def mcp_stdio(mode, n):
    out = sys.stdout.buffer
    line_open = False

    def send_raw(text):
        out.write(text.encode() + b"\n")
        out.flush()

    def answer(id_, result_text):
        send_raw('{"jsonrpc":"2.0","id":' + json.dumps(id_) + ',"result":' + result_text + "}")

    for raw in sys.stdin.buffer:
        message = json.loads(raw)
        method, id_ = message.get("method"), message.get("id")
        params = message.get("params") or {}
        if id_ is None:
            continue
        if method == "initialize":
            answer(id_, INITIALIZE)
        elif method == "tools/list":
            answer(id_, tools_list_result(n if mode == "deep" else 0))
        elif method == "tools/call":
            name = params.get("name")
            text = (params.get("arguments") or {}).get("text", "")
            if line_open:
                out.write(b"\n")
                line_open = False
            if mode == "big_result" and name == "echo" and text == "big":
                head = head_of_answer(id_).encode()
                out.write(head)
                write_filler(out, n - len(head) - 4)
                out.write(b'"}]}}\n')
                out.flush()
            elif mode == "endless" and text == "big":
                head = head_of_answer(id_).encode()
                out.write(head)
                write_filler(out, n - len(head))
                out.flush()
                line_open = True
            elif mode in ("half_exit", "whole_exit") and text == "big":
                whole = mode == "whole_exit"
                out.write(head_of_answer(id_).encode() + (b'the last answer"}]}}' if whole else b"cut off here"))
                out.flush()
                sys.exit(3)
            elif mode == "no_result" and text in ("none", "null"):
                send_raw('{"jsonrpc":"2.0","id":' + json.dumps(id_) + ("}" if text == "none" else ',"result":null}'))
            else:
                if mode == "noise":
                    write_filler(out, n)
                    out.write(b"\n")
                if mode == "pings" and text == "big":
                    ping = b'{"jsonrpc":"2.0","id":"p%d","method":"ping"}\n'
                    for i in range(n):
                        out.write(ping % i)
                answer(id_, text_result(text))
        else:
            send_raw('{"jsonrpc":"2.0","id":' + json.dumps(id_) + ',"error":{"code":-32601,"message":"no"}}')


def ekt_stdio(n):
    out = sys.stdout.buffer
    message = json.loads(sys.stdin.buffer.readline())
    head = ('{"jsonrpc":"2.0","id":' + json.dumps(message["id"]) + ',"result":{"x":"').encode()
    out.write(head)
    write_filler(out, n - len(head))
    out.flush()
    # Until the host lets go of its end.
    while sys.stdin.buffer.read(1 << 16):
        pass


def http(mode, port_file, n):
    import asyncio

    from aiohttp import web

    log_path = port_file + ".log"

    def note(text):
        with open(log_path, "a") as log:
            log.write(text + "\n")

    def rpc_answer(id_, result_text):
        return '{"jsonrpc":"2.0","id":' + json.dumps(id_) + ',"result":' + result_text + "}"

    def plain_answer(message):
        method, id_ = message.get("method"), message.get("id")
        if method == "initialize":
            return rpc_answer(id_, INITIALIZE)
        if method == "tools/list":
            return rpc_answer(id_, tools_list_result())
        text = ((message.get("params") or {}).get("arguments") or {}).get("text", "")
        return rpc_answer(id_, text_result(text))

    def is_big_call(message):
        params = message.get("params") or {}
        return message.get("method") == "tools/call" and (params.get("arguments") or {}).get("text") == "big"

    async def mcp(request):
        note(f"{request.method} {request.path}")
        if request.method == "GET":
            return web.Response(status=405)
        if request.method == "DELETE":
            return web.Response(status=200)
        message = json.loads(await request.read())
        if "id" not in message:
            return web.Response(status=202)
        if mode == "json_body" and is_big_call(message):
            head = head_of_answer(message["id"]).encode()
            body = head + b"x" * (n - len(head) - 6) + b'"}]}}\n'
            return web.Response(body=body, content_type="application/json")
        if mode == "endless_event" and is_big_call(message):
            response = web.StreamResponse(headers={"Content-Type": "text/event-stream"})
            await response.prepare(request)
            await response.write(b"data: " + head_of_answer(message["id"]).encode())
            block = b"x" * CHUNK
            for _ in range(n // CHUNK):
                await response.write(block)
            await asyncio.sleep(3600)
            return response
        if mode == "charset":
            response = web.StreamResponse(headers={"Content-Type": "text/event-stream; charset=utf-8"})
            await response.prepare(request)
            await response.write(b"event: message\ndata: " + plain_answer(message).encode() + b"\n\n")
            return response
        return web.Response(text=plain_answer(message), content_type="application/json")

    async def sse(request):
        note(f"{request.method} {request.path}")
        response = web.StreamResponse(headers={"Content-Type": "text/event-stream"})
        await response.prepare(request)
        await response.write(b"data: ")
        block = b"x" * CHUNK
        for _ in range(n // CHUNK):
            await response.write(block)
        note("sent")
        await asyncio.sleep(3600)
        return response

    async def message(request):
        note(f"{request.method} {request.path}")
        return web.Response(text=plain_answer(json.loads(await request.read())), content_type="application/json")

    async def health(request):
        note(f"{request.method} {request.path}")
        return web.Response(status=404)

    async def token(request):
        note(f"{request.method} {request.path}")
        head = b'{"access_token":"'
        return web.Response(
            body=head + b"x" * (n - len(head) - 22) + b'","token_type":"x"}', content_type="application/json"
        )

    async def ekt(request):
        await request.read()
        return web.Response(body=b"x" * n, content_type="application/json")

    async def ekt_websocket(request):
        ws = web.WebSocketResponse(max_msg_size=0)
        await ws.prepare(request)
        async for received in ws:
            head = '{"jsonrpc":"2.0","id":' + json.dumps(json.loads(received.data)["id"]) + ',"result":{"x":"'
            await ws.send_str(head + "x" * (n - len(head) - 3) + '"}}')
        return ws

    app = web.Application(client_max_size=1 << 30)
    app.router.add_route("*", "/mcp", mcp)
    app.router.add_get("/sse", sse)
    app.router.add_post("/message", message)
    app.router.add_get("/health", health)
    app.router.add_post("/token", token)
    app.router.add_post("/ekt", ekt)
    app.router.add_get("/ekt-ws", ekt_websocket)

    async def main():
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0)
        await site.start()
        port = site._server.sockets[0].getsockname()[1]
        with open(port_file + ".tmp", "w") as f:
            f.write(str(port))
        import os

        os.replace(port_file + ".tmp", port_file)
        await asyncio.Event().wait()

    asyncio.run(main())


def main():
    kind = sys.argv[1]
    if kind == "mcp-stdio":
        mcp_stdio(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 0)
    elif kind == "ekt-stdio":
        ekt_stdio(int(sys.argv[3]))
    else:
        http(sys.argv[2], sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else 0)


if __name__ == "__main__":
    main()
