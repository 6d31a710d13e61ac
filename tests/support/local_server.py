"""What the local test servers share: serving JSON-line commands on standard input
when run as a program, and serving from a thread of their own for callers
without an event loop.

A server is an object with `async start() -> port` and `async stop()`.
"""

from __future__ import annotations

import asyncio
import json
import sys
import threading
from collections.abc import Callable
from typing import Any


def compact(value: Any) -> str:
    return json.dumps(value, separators=(",", ":"))


async def start_app(app: Any, port: int = 0) -> tuple[Any, int]:
    """Serves an aiohttp application on 127.0.0.1 at `port` (a free one for 0);
    returns its runner (to clean up when done) and the port.

    A connection accepted while the server stops has its request ignored, and a
    graceful stop would wait the whole shutdown time for it: a run a test left going
    (a stream dropped after its first event) meets that on teardown. Nothing here
    needs a graceful stop, so handlers get a moment, not a minute.
    """
    from aiohttp import web

    runner = web.AppRunner(app, access_log=None, shutdown_timeout=0.5)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", port)
    await site.start()
    return runner, site._server.sockets[0].getsockname()[1]


async def _serve_commands(commands: dict[str, Callable[[dict], dict]]) -> None:
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=1 << 28)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            return
        if not line.strip():
            continue
        try:
            command = json.loads(line)
            handler = commands.get(command.get("cmd"))
            answer = handler(command) if handler else {"error": f"unknown command {command.get('cmd')}"}
        except (ValueError, KeyError, TypeError, AttributeError) as e:
            answer = {"error": str(e)}
        sys.stdout.write(compact(answer) + "\n")
        sys.stdout.flush()


async def _run(server: Any, commands: dict[str, Callable[[dict], dict]]) -> None:
    port = await server.start()
    sys.stdout.write(f"{port}\n")
    sys.stdout.flush()
    try:
        await _serve_commands(commands)
    finally:
        await server.stop()


def run_program(server: Any, commands: dict[str, Callable[[dict], dict]]) -> None:
    """Listens on a free port, prints it on a line of its own, then answers each
    JSON command line on standard input with one JSON line, until the input ends."""
    asyncio.run(_run(server, commands))


class ThreadedServer:
    """A server serving on a thread of its own: `call`, `read` and `close` are safe
    from any thread."""

    def __init__(self, server: Any, name: str) -> None:
        self.server = server
        self._loop = asyncio.new_event_loop()
        started = threading.Event()

        def serve() -> None:
            asyncio.set_event_loop(self._loop)
            self._loop.run_until_complete(self.server.start())
            started.set()
            self._loop.run_forever()

        self._thread = threading.Thread(target=serve, name=name, daemon=True)
        self._thread.start()
        if not started.wait(30):
            raise RuntimeError(f"{name} did not start")

    @property
    def port(self) -> int:
        return self.server.port

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.server.port}"

    def call(self, fn: Callable[..., Any], *args: Any) -> None:
        """Runs `fn(*args)` on the server's loop, without waiting for it."""
        self._loop.call_soon_threadsafe(fn, *args)

    def read(self, fn: Callable[[], Any]) -> Any:
        """The value of `fn()`, computed on the server's loop."""

        async def run() -> Any:
            return fn()

        return asyncio.run_coroutine_threadsafe(run(), self._loop).result(30)

    def close(self) -> None:
        if self._loop.is_closed():
            return
        asyncio.run_coroutine_threadsafe(self.server.stop(), self._loop).result(30)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(30)
        self._loop.close()
