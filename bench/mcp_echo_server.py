#!/usr/bin/env python3
"""An MCP server written with the official MCP Python SDK: one tool, "echo", that
gives its arguments back as JSON text. Used by mcp_call_bench.py.

    mcp_echo_server.py                   over stdio
    mcp_echo_server.py streamable-http   over streamable HTTP under uvicorn on
                                         127.0.0.1, on a port it binds itself
                                         (port 0) and prints as the first line
"""

import asyncio
import json
import logging
import socket
import sys

from mcp.server import MCPServer

server = MCPServer("bench")


@server.tool()
def echo(i: int = 0, caller: int = 0) -> str:
    """Gives the arguments back as JSON text."""
    return json.dumps({"i": i, "caller": caller})


def serve_http() -> None:
    import uvicorn

    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    sock.listen(64)
    print(sock.getsockname()[1], flush=True)
    logging.getLogger("mcp").setLevel(logging.WARNING)
    config = uvicorn.Config(server.streamable_http_app(), log_level="warning", lifespan="on")
    asyncio.run(uvicorn.Server(config).serve(sockets=[sock]))


if __name__ == "__main__":
    if sys.argv[1:] == ["streamable-http"]:
        serve_http()
    else:
        server.run("stdio")
