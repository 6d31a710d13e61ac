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


def saved_and_changed(scripted_provider, agent, tmp_path, change):
    """A session saved as "edited" after one prompt, its file then changed by hand;
    the store and the file's path."""
    store = FileSessionStore(str(tmp_path / "sessions"))
    session = agent.session(str(tmp_path), options_with(store, "edited"))
    scripted_provider.script([answer("hello")])
    session.send("hi")
    session.save()
    path = tmp_path / "sessions" / "edited.json"
    saved = json.loads(path.read_text())
    change(saved)
    path.write_text(json.dumps(saved))
    return store, path


CONTEXT_USAGE_KEYS = ["used_tokens", "max_tokens", "percent", "turns"]
CONFIG_KEYS = ["name", "workspace", "system_prompt", "max_context_length", "auto_compact"]

# The file's own records are objects: each given as the array of its values, in
# order, is a value of the wrong JSON type. So is a wrong type inside a record of
# another part given in its array form.
REFUSED = {
    "config": lambda f: f.__setitem__("config", make_array(f["config"], CONFIG_KEYS)),
    "context_usage": lambda f: f.__setitem__("context_usage", make_array(f["context_usage"], CONTEXT_USAGE_KEYS)),
    "llm_config": lambda f: f.__setitem__("llm_config", ["openai", "m", None, None]),
    "a count given as text in total_usage": lambda f: f.__setitem__("total_usage", ["1", 2, 3, None, None]),
    "a text given as a number in a message": lambda f: f["messages"].__setitem__(0, [5, []]),
}


@pytest.mark.parametrize("change", REFUSED.values(), ids=REFUSED.keys())
def test_a_session_record_as_an_array_or_a_wrong_type_fails_the_resume_naming_the_file(
    scripted_provider, agent, tmp_path, change
):
    store, path = saved_and_changed(scripted_provider, agent, tmp_path, change)
    with pytest.raises(RuntimeError) as raised:
        agent.resume_session("edited", options_with(store))
    assert str(raised.value).endswith(f"Failed to parse session file: {path}")


def message_as_array(message):
    blocks = [[b["type"], b["text"]] if b["type"] == "text" else b for b in message["content"]]
    return [message["role"], blocks]


# Records of other parts keep their own forms: the array of their values in order
# reads as the object does.
EMBEDDED = {
    "the messages and their blocks": lambda f: f.__setitem__("messages", [message_as_array(m) for m in f["messages"]]),
    "total_usage": lambda f: f.__setitem__("total_usage", [1, 2, 3, None, None]),
    "security_config": lambda f: f["config"].__setitem__(
        "security_config", [True, [], "Remove", [], [], [True, True, True, True]]
    ),
}


@pytest.mark.parametrize("change", EMBEDDED.values(), ids=EMBEDDED.keys())
def test_an_embedded_record_as_the_array_of_its_values_resumes(scripted_provider, agent, tmp_path, change):
    store, path = saved_and_changed(scripted_provider, agent, tmp_path, lambda f: None)
    history = agent.resume_session("edited", options_with(store)).history()
    saved = json.loads(path.read_text())
    change(saved)
    path.write_text(json.dumps(saved))
    assert agent.resume_session("edited", options_with(store)).history() == history
