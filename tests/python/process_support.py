"""The processes that a test's commands start, and the MCP test server over HTTP
that tests start."""

import os
import socket
import subprocess
import sys
import time

MCP_HTTP_SERVER = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "support", "mcp_http_server.py"))

# How long a test's command sleeps when it must never end by itself, in seconds:
# far beyond the test's time-out, so a run that waits for it fails the test.
LONG_SLEEP = 600


def process_gone(pid: int) -> bool:
    """Whether process `pid` has ended: gone, or a zombie nobody has reaped yet."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        # Reaped before the open, or while the file was being read.
        return True


def start_mcp_http_server(directory, kind, *options):
    """Starts tests/support/mcp_http_server.py of `kind` with `options`, its port file
    in `directory`; gives the process and its base URL once it accepts connections."""
    port_file = directory / f"{kind}.port"
    proc = subprocess.Popen([sys.executable, MCP_HTTP_SERVER, kind, str(port_file), *options])
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if port_file.exists():
            port = int(port_file.read_text())
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return proc, f"http://127.0.0.1:{port}"
            except OSError:
                pass
        time.sleep(0.05)
    proc.kill()
    proc.wait()
    raise RuntimeError(f"the {kind} server did not start")
