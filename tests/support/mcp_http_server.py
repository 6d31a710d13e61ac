#!/usr/bin/env python3
"""An MCP server over HTTP written with the official MCP Python SDK, run under
uvicorn on 127.0.0.1.

    mcp_http_server.py KIND PORT_FILE [--json-response] [--bearer TOKEN] [--issue TOKEN] [--record FILE]

KIND is "sse" or "streamable-http" (SDK servers); "body-sse", a small aiohttp server
whose event stream sends only comments (or, with --endpoint URL, that endpoint event;
with --refuse-stream it answers the GET 503) and that answers each POST to "/message"
or "/mcp" in its body (the method "break" is answered 500, and the method named by
the request's "X-Refuse" header 401 with a body naming the request's bearer token
and the text of its "X-Say" header); or "token", an aiohttp OAuth token endpoint
whose path picks the answer (TOKEN_ANSWERS, "/token" giving the token of --issue
when given; "/silent" never answers; "/quote" answers 401 with the submitted form and the
query's "say" quoted back). The server binds port 0 itself and writes the port to PORT_FILE once the
socket listens. Tools: "echo" (its text back), "chatty" (logs a message to the client
first, then answers), "slow" (sleeps `seconds`). With --record, each HTTP request is
appended to FILE as one JSON line (method, path, query, the "authorization" header;
for the SDK servers the "mcp-session-id" header; for the aiohttp ones the
"content-type" header, the exact body as latin-1 and the monotonic time). With
--bearer, requests without "Authorization: Bearer TOKEN" are answered 401.
"""

import argparse
import asyncio
import json
import logging
import os
import socket
import time
import warnings

import uvicorn
from mcp.server import MCPServer
from mcp.server.mcpserver import Context

server = MCPServer("http-fixture")


@server.tool()
def echo(text: str = "") -> str:
    """Gives the text back."""
    return text


@server.tool()
async def chatty(text: str, ctx: Context) -> str:
    """Logs a message to the client, then gives the text back."""
    await ctx.info(f"about to answer {text}")
    return f"chatty: {text}"


# With --record FILE, "slow" creates FILE.slow when it starts: by then the server
# has answered the call's own request (the event-stream transport's 202).
SLOW_STARTED = None


@server.tool()
async def slow(seconds: float = 1.0) -> str:
    """Answers after `seconds`."""
    if SLOW_STARTED:
        open(SLOW_STARTED, "w").close()
    await asyncio.sleep(seconds)
    return "slow done"


def wrap(app, record, bearer):
    async def recorded(scope, receive, send):
        if scope["type"] == "http":
            headers = {k.decode("latin-1"): v.decode("latin-1") for k, v in scope["headers"]}
            if record:
                line = {
                    "method": scope["method"],
                    "path": scope["path"],
                    "query": scope.get("query_string", b"").decode("latin-1"),
                    "session": headers.get("mcp-session-id"),
                    "authorization": headers.get("authorization"),
                }
                with open(record, "a", encoding="utf-8") as out:
                    out.write(json.dumps(line) + "\n")
            if bearer and headers.get("authorization") != f"Bearer {bearer}":
                await send({"type": "http.response.start", "status": 401, "headers": []})
                await send({"type": "http.response.body", "body": b"unauthorized"})
                return
        await app(scope, receive, send)

    return recorded


BODY_TOOL = {"name": "echo", "description": "Gives the text back.", "inputSchema": {"type": "object"}}


def recording(record):
    """aiohttp middleware writing each request to `record` as one JSON line."""
    from aiohttp import web

    @web.middleware
    async def middleware(request, handler):
        if record:
            body = await request.read()
            line = {
                "method": request.method,
                "path": request.path,
                "query": request.query_string,
                "authorization": request.headers.get("authorization"),
                "content_type": request.headers.get("content-type"),
                "body": body.decode("latin-1"),
                "time": time.monotonic(),
            }
            with open(record, "a", encoding="utf-8") as out:
                out.write(json.dumps(line) + "\n")
        return await handler(request)

    return middleware


def body_sse_app(endpoint, refuse_stream, record):
    from aiohttp import web

    async def stream(request):
        if refuse_stream:
            return web.Response(status=503, text="not now")
        response = web.StreamResponse(headers={"Content-Type": "text/event-stream"})
        await response.prepare(request)
        if endpoint:
            await response.write(f"event: endpoint\r\ndata: {endpoint}\r\n\r\n".encode())
        while True:
            await response.write(b": keep-alive\r\n\r\n")
            await asyncio.sleep(1)

    async def message(request):
        body = await request.json()
        if "id" not in body:
            return web.Response(status=202)
        if body["method"] == "break":
            return web.Response(status=500, text="it broke")
        if body["method"] == request.headers.get("x-refuse"):
            bearer = request.headers.get("authorization", "")
            say = request.headers.get("x-say", "")
            return web.Response(status=401, text=f'invalid bearer token in "Authorization: {bearer}"; {say}')
        results = {
            "initialize": {
                "protocolVersion": "2024-11-05",
                "capabilities": {"tools": {}},
                "serverInfo": {"name": "body", "version": "1"},
            },
            "tools/list": {"tools": [BODY_TOOL]},
            "tools/call": {"content": [{"type": "text", "text": json.dumps(body.get("params", {}).get("arguments"))}]},
        }
        return web.json_response({"jsonrpc": "2.0", "id": body["id"], "result": results.get(body["method"], {})})

    app = web.Application(middlewares=[recording(record)])
    app.router.add_get("/sse", stream)
    app.router.add_post("/message", message)
    app.router.add_post("/mcp", message)
    return app


# Status and body of the token endpoint by path.
TOKEN_ANSWERS = {
    "/token": (200, {"access_token": "tok-123", "token_type": "Bearer", "expires_in": 3600, "scope": "a b"}),
    "/denied": (401, "invalid_client: who are you"),
    "/no-type": (200, {"access_token": "tok-123"}),
    "/negative": (200, {"access_token": "tok-123", "token_type": "Bearer", "expires_in": -5}),
    "/fraction": (200, {"access_token": "tok-123", "token_type": "Bearer", "expires_in": 1.5}),
    "/not-json": (200, "tok-123"),
}


def token_app(record, issued):
    from aiohttp import web

    answers = dict(TOKEN_ANSWERS)
    if issued:
        answers["/token"] = (200, {**answers["/token"][1], "access_token": issued})

    async def token(request):
        if request.path == "/silent":
            await asyncio.Event().wait()
        if request.path == "/quote":
            form = (await request.read()).decode("latin-1")
            quoted = {"error": "invalid_client", "received": form, "note": request.query.get("say", "")}
            return web.json_response(quoted, status=401)
        status, answer = answers.get(request.path, (404, "no such endpoint"))
        if isinstance(answer, dict):
            return web.json_response(answer, status=status)
        return web.Response(status=status, text=answer)

    app = web.Application(middlewares=[recording(record)])
    app.router.add_post("/{tail:.*}", token)
    return app


async def serve_aiohttp(app, sock):
    from aiohttp import web

    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    await web.SockSite(runner, sock).start()
    await asyncio.Event().wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kind", choices=["sse", "streamable-http", "body-sse", "token"])
    parser.add_argument("port_file")
    parser.add_argument("--json-response", action="store_true")
    parser.add_argument("--bearer")
    parser.add_argument("--issue")
    parser.add_argument("--record")
    parser.add_argument("--endpoint")
    parser.add_argument("--refuse-stream", action="store_true")
    args = parser.parse_args()
    global SLOW_STARTED
    SLOW_STARTED = args.record + ".slow" if args.record else None
    logging.getLogger("mcp").setLevel(logging.WARNING)
    warnings.filterwarnings("ignore", message="The logging capability is deprecated")

    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(64)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w", encoding="utf-8") as out:
        out.write(str(sock.getsockname()[1]))
    os.rename(tmp, args.port_file)
    if args.kind == "token":
        asyncio.run(serve_aiohttp(token_app(args.record, args.issue), sock))
        return
    if args.kind == "body-sse":
        asyncio.run(serve_aiohttp(body_sse_app(args.endpoint, args.refuse_stream, args.record), sock))
        return
    if args.kind == "sse":
        app = server.sse_app()
    else:
        app = server.streamable_http_app(json_response=args.json_response)
    config = uvicorn.Config(wrap(app, args.record, args.bearer), log_level="warning", lifespan="on")
    asyncio.run(uvicorn.Server(config).serve(sockets=[sock]))


if __name__ == "__main__":
    main()
