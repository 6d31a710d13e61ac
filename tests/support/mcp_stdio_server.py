#!/usr/bin/env python3
"""An MCP server over stdio written with the official MCP Python SDK, with one
tool, "echo", that gives its text back."""

from mcp.server import MCPServer

server = MCPServer("stdio-fixture")


@server.tool()
def echo(text: str = "") -> str:
    """Gives the text back."""
    return text


if __name__ == "__main__":
    server.run("stdio")
