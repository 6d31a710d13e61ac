"""The scripted EKT hook server that the hook client's tests talk to: answers
per event type, matched on the payload, and a record of every message."""

import json
import urllib.error
import urllib.request


def post(url: str, message: dict) -> tuple[int, str]:
    request = urllib.request.Request(
        url, data=json.dumps(message).encode(), headers={"Content-Type": "application/json"}, method="POST"
    )
    try:
        with urllib.request.urlopen(request, timeout=30) as response:
            return response.status, response.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def event(event_type: str, payload: dict, request_id: str | None = "1") -> dict:
    message = {"jsonrpc": "2.0", "method": "ekt/event", "params": {"event_type": event_type, "payload": payload}}
    if request_id is not None:
        message["id"] = request_id
    return message


def test_answers_by_event_type_and_payload(ekt_server):
    ekt_server.script("pre_action", [{"match": {"tool": "bash"}, "decision": {"decision": "block", "reason": "no"}}])
    ekt_server.script("post_action", [{"status": 404, "body": "gone"}])

    status, body = post(ekt_server.url, {"jsonrpc": "2.0", "id": "h", "method": "ekt/handshake", "params": {}})
    assert status == 200
    assert json.loads(body)["result"]["harness_info"]["name"] == "ekt-test-server"

    # The block is kept for bash; another tool is allowed by default.
    _, body = post(ekt_server.url, event("pre_action", {"tool": "read"}, "2"))
    assert json.loads(body) == {"jsonrpc": "2.0", "id": "2", "result": {"decision": "allow"}}
    _, body = post(ekt_server.url, event("pre_action", {"tool": "bash"}, "3"))
    assert json.loads(body)["result"] == {"decision": "block", "reason": "no"}
    _, body = post(ekt_server.url, event("pre_action", {"tool": "bash"}, "4"))
    assert json.loads(body)["result"] == {"decision": "allow"}

    assert post(ekt_server.url, event("post_action", {}, None)) == (404, "gone")
    assert post(ekt_server.url, event("post_action", {}, None)) == (202, "")

    assert [e["payload"].get("tool") for e in ekt_server.events()] == ["read", "bash", "bash", None, None]
    first = ekt_server.messages()[0]
    assert first["path"] == "/ekt"
    assert ("Content-Type", "application/json") in [tuple(h) for h in first["headers"]]
