#!/usr/bin/env python3
"""The official MCP Python SDK's client timing tool calls to an MCP server over
stdio: `ClientSession` over `stdio_client`. Prints one JSON object with the
latencies in microseconds of each sequential call ("sequential") and of each call
made by N concurrent callers ("concurrent").

Usage: mcp_sdk_client.py CALLS CALLERS COMMAND [ARG ...]
"""

import asyncio
import json
import sys
import time

from mcp import ClientSession
from mcp.client.stdio import StdioServerParameters, stdio_client


async def main():
    calls, callers = int(sys.argv[1]), int(sys.argv[2])
    server = StdioServerParameters(command=sys.argv[3], args=sys.argv[4:])
    async with stdio_client(server) as (read, write):
        async with ClientSession(read, write) as session:
            await session.initialize()
            for i in range(50):
                await session.call_tool("echo", {"i": i})
            sequential = []
            for i in range(calls):
                start = time.perf_counter()
                await session.call_tool("echo", {"i": i})
                sequential.append((time.perf_counter() - start) * 1e6)
            concurrent = []

            async def caller(n):
                for i in range(calls // callers):
                    start = time.perf_counter()
                    await session.call_tool("echo", {"caller": n, "i": i})
                    concurrent.append((time.perf_counter() - start) * 1e6)

            await asyncio.gather(*(caller(n) for n in range(callers)))
    print(json.dumps({"sequential": sequential, "concurrent": concurrent}))


asyncio.run(main())
