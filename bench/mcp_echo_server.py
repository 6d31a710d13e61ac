#!/usr/bin/env python3
"""An MCP server over stdio written with the official MCP Python SDK: one tool,
"echo", that gives its arguments back as JSON text. Used by mcp_call_bench.py."""

import json

from mcp.server import MCPServer

server = MCPServer("bench")


@server.tool()
def echo(i: int = 0, caller: int = 0) -> str:
    """Gives the arguments back as JSON text."""
    return json.dumps({"i": i, "caller": caller})


if __name__ == "__main__":
    server.run("stdio")
