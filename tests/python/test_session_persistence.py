"""Saving a session and resuming it through the Python stores."""

import json
import stat

import pytest

from provider_agent import agent, answer, tool_call  # noqa: F401
from rir_uruz import FileSessionStore, MemorySessionStore, SessionOptions


def options_with(store, session_id=None):
    options = SessionOptions()
    options.session_store = store
    if session_id is not None:
        options.session_id = session_id
    return options


def run_two_prompts(scripted_provider, session, workspace):
    (workspace / "notes.txt").write_text("kept notes\n")
    scripted_provider.script([tool_call("read", {"file_path": "notes.txt"}), answer("read it"), answer("second")])
    session.send("read the notes")
    session.send("and again")


@pytest.mark.parametrize("kind", ["memory", "file"])
def test_a_saved_session_resumes_with_its_messages_in_order(scripted_provider, agent, tmp_path, kind):
    store = MemorySessionStore() if kind == "memory" else FileSessionStore(str(tmp_path / "sessions"))
    workspace = tmp_path / "ws"
    workspace.mkdir()
    session = agent.session(str(workspace), options_with(store, "kept-1"), permissive=True)
    run_two_prompts(scripted_provider, session, workspace)
    history = session.history()
    assert [m["role"] for m in history] == ["user", "assistant", "user", "assistant", "user", "assistant"]
    assert "kept notes" in json.dumps(history[2])
    session.save()

    resumed = agent.resume_session("kept-1", options_with(store))
    assert resumed.session_id == "kept-1"
    assert resumed.history() == history
    if kind == "file":
        path = tmp_path / "sessions" / "kept-1.json"
        assert stat.S_IMODE(path.stat().st_mode) == 0o600
        assert json.loads(path.read_text())["messages"] == history
        assert sorted(p.name for p in path.parent.iterdir()) == ["kept-1.json"]


def test_another_memory_store_object_does_not_see_the_session(scripted_provider, agent, tmp_path):
    store = MemorySessionStore()
    session = agent.session(str(tmp_path), options_with(store, "kept-2"))
    scripted_provider.script([answer("hello")])
    session.send("hi")
    session.save()
    with pytest.raises(RuntimeError, match="Session not found: kept-2"):
        agent.resume_session("kept-2", options_with(MemorySessionStore()))
    assert agent.resume_session("kept-2", options_with(store)).history() == session.history()


@pytest.mark.parametrize("session_id", ["a..b", "..", "x/../y"])
def test_ids_that_could_share_a_file_are_refused(agent, tmp_path, session_id):
    options = options_with(FileSessionStore(str(tmp_path / "sessions")), session_id)
    with pytest.raises(RuntimeError, match="Invalid session id"):
        agent.session(str(tmp_path), options)
    with pytest.raises(RuntimeError, match="Invalid session id"):
        agent.resume_session(session_id, options)


def make_array(record: dict, keys: list) -> list:
    return [record.get(key) for key in keys]


# Each change puts into a saved file a record as the array of its values, in order:
# a value of the wrong JSON type, which the file's format refuses wherever it stands.
ARRAY_RECORDS = {
    "config.queue_config": lambda f: f["config"].__setitem__("queue_config", [1]),
    "context_usage": lambda f: f.__setitem__(
        "context_usage", make_array(f["context_usage"], ["used_tokens", "max_tokens", "percent", "turns"])
    ),
    "total_usage": lambda f: f.__setitem__("total_usage", [1, 2, 3, None, None]),
    "a message": lambda f: f["messages"].__setitem__(0, make_array(f["messages"][0], ["role", "content"])),
}


@pytest.mark.parametrize("change", ARRAY_RECORDS.values(), ids=ARRAY_RECORDS.keys())
def test_a_record_given_as_an_array_fails_the_resume_naming_the_file(scripted_provider, agent, tmp_path, change):
    store = FileSessionStore(str(tmp_path / "sessions"))
    session = agent.session(str(tmp_path), options_with(store, "edited"))
    scripted_provider.script([answer("hello")])
    session.send("hi")
    session.save()
    path = tmp_path / "sessions" / "edited.json"
    saved = json.loads(path.read_text())
    change(saved)
    path.write_text(json.dumps(saved))
    with pytest.raises(RuntimeError) as raised:
        agent.resume_session("edited", options_with(store))
    assert str(raised.value).endswith(f"Failed to parse session file: {path}")
