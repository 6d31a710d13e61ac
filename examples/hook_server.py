"""A small EKT hook server over stdio: it blocks shell commands that delete files
and allows everything else.

A session whose options carry `StdioTransport("python3", ["examples/hook_server.py"])`
starts it as a child process and writes one JSON-RPC message per line on its
standard input; the server answers each request with one line on its standard
output. It answers the handshake with its name and capabilities and every
"ekt/event" request with a decision: "block" with a reason for a `bash` call whose
command runs `rm`, "allow" otherwise. Notifications (messages without an id) get no
answer. It ends when its input ends.

    python3 examples/hook_server.py < messages.jsonl
"""

from __future__ import annotations

import json
import re
import sys

# A word "rm" at the start of the command or after a separator of commands.
DELETES = re.compile(r"(^|[;&|(]\s*)rm\b")


def decide(event: dict) -> dict:
    """The verdict on one event."""
    payload = event.get("payload") or {}
    if event.get("event_type") == "pre_action" and payload.get("tool") == "bash":
        command = str((payload.get("arguments") or {}).get("command", ""))
        if DELETES.search(command.strip()):
            return {"decision": "block", "reason": "this hook server does not let the agent delete files"}
    return {"decision": "allow"}


def answer(message: dict) -> dict | None:
    """The response to one message, or None for a notification."""
    if "id" not in message:
        return None
    if message.get("method") == "ekt/handshake":
        result = {
            "protocol_version": "2.0",
            "harness_info": {"name": "example-hook-server", "version": "1", "capabilities": ["pre_action"]},
        }
    elif message.get("method") == "ekt/event":
        result = decide(message.get("params") or {})
    else:
        error = {"code": -32601, "message": f"unknown method {message.get('method')!r}"}
        return {"jsonrpc": "2.0", "id": message["id"], "error": error}
    return {"jsonrpc": "2.0", "id": message["id"], "result": result}


def main() -> None:
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            message = json.loads(line)
        except ValueError:
            continue
        response = answer(message) if isinstance(message, dict) else None
        if response is not None:
            sys.stdout.write(json.dumps(response, separators=(",", ":")) + "\n")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
