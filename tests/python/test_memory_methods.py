"""The Session methods over a session's memory, on a file memory store in a
temporary directory."""

import inspect
import json

import pytest

from provider_agent import agent, answer, make_agent, request_bodies, session, tool_call  # noqa: F401
from rir_uruz import FileMemoryStore, SessionOptions

ITEM_KEYS = [
    "id",
    "content",
    "timestamp",
    "importance",
    "tags",
    "memory_type",
    "metadata",
    "access_count",
    "last_accessed",
]

METHODS = [
    ("remember_success", ("task", ["read"], "result")),
    ("remember_failure", ("task", "error", ["read"])),
    ("recall_similar", ("query",)),
    ("recall_by_tags", (["success"],)),
    ("memory_recent", ()),
    ("memory_stats", ()),
    ("get_working", ()),
    ("clear_working", ()),
    ("get_short_term", ()),
    ("clear_short_term", ()),
]


@pytest.fixture
def memory_session(agent, tmp_path):
    options = SessionOptions()
    options.memory_store = FileMemoryStore(str(tmp_path / "memory"))
    workspace = tmp_path / "work"
    workspace.mkdir()
    return agent.session(str(workspace), options=options, permissive=True)


def test_the_ten_methods_over_a_file_store(memory_session, tmp_path):
    session = memory_session
    assert session.has_memory
    assert session.memory_stats() == {"long_term_count": 0, "short_term_count": 0, "working_count": 0}
    assert list(session.memory_stats()) == ["long_term_count", "short_term_count", "working_count"]

    assert session.remember_success("Fix the Build", ["read", "bash"], "tests pass") is None
    assert session.remember_failure(task="deploy", error="no route", tools=("bash",)) is None
    stats = session.memory_stats()
    assert stats == {"long_term_count": 2, "short_term_count": 2, "working_count": 0}

    found = session.recall_similar("the build")
    assert len(found) == 1
    item = found[0]
    assert list(item) == ITEM_KEYS
    assert item["content"] == "Success: Fix the Build\nTools: read, bash\nResult: tests pass"
    assert item["tags"] == ["success", "pattern"]
    assert item["memory_type"] == "procedural"
    assert item["metadata"] == {"prompt": "Fix the Build", "tools": "read,bash"}
    assert item["importance"] == 0.8
    assert item["access_count"] == 0 and item["last_accessed"] is None
    assert item["timestamp"].endswith("Z")
    # The item is the file the store wrote.
    on_disk = json.loads((tmp_path / "memory" / "items" / f"{item['id']}.json").read_text())
    assert on_disk == item

    assert [i["memory_type"] for i in session.recall_by_tags(["failure"], limit=5)] == ["episodic"]
    assert session.recall_by_tags(["Success"]) == []
    recent = session.memory_recent(1)
    assert [i["content"].split("\n")[0] for i in recent] == ["Failure: deploy"]
    assert session.recall_similar("", limit=0) == []

    short_term = session.get_short_term()
    assert [i["id"] for i in short_term][-1] == recent[0]["id"]
    assert session.get_working() == []
    assert session.clear_working() is None
    assert session.clear_short_term() is None
    assert session.get_short_term() == []
    assert session.memory_stats()["long_term_count"] == 2


def test_without_memory_every_method_says_so(session):
    assert not session.has_memory
    for name, args in METHODS:
        with pytest.raises(RuntimeError, match="^Memory not configured for this session$"):
            getattr(session, name)(*args)


def test_argument_errors_come_before_the_memory_check(session):
    # remember_failure takes the error second: a list there is refused.
    with pytest.raises(TypeError, match="error"):
        session.remember_failure("task", ["read"], "text")
    with pytest.raises(TypeError, match="tags"):
        session.recall_by_tags("success")
    with pytest.raises(TypeError, match="tools"):
        session.remember_success("task", "read", "result")
    with pytest.raises(OverflowError):
        session.memory_recent(-1)
    with pytest.raises(TypeError):
        session.memory_stats(1)


def test_signatures_and_docs(session):
    assert str(inspect.signature(session.remember_failure)) == "(task, error, tools)"
    assert str(inspect.signature(session.recall_similar)) == "(query, limit=5)"
    assert str(inspect.signature(session.recall_by_tags)) == "(tags, limit=10)"
    assert str(inspect.signature(session.memory_recent)) == "(limit=10)"
    assert session.get_working.__doc__.startswith("Get current working memory items.")


def test_a_run_remembers_its_tool_calls_and_the_next_run_recalls_them(scripted_provider, tmp_path):
    workspace = tmp_path / "work"
    workspace.mkdir()
    (workspace / "notes.txt").write_text("the notes\n")
    options = SessionOptions()
    options.memory_store = FileMemoryStore(str(tmp_path / "memory"))
    remembering = make_agent(scripted_provider).session(str(workspace), options=options, permissive=True)
    scripted_provider.script([tool_call("read", {"file_path": "notes.txt"}), answer("read it"), answer("again")])
    remembering.send("look at the notes")
    [item] = remembering.recall_by_tags(["success"])
    assert item["content"].startswith("Success: look at the notes\nTools: read\nResult: ")
    remembering.send("look at the notes")
    system = request_bodies(scripted_provider)[-1]["messages"][0]
    assert system["role"] == "system"
    assert "\n\n## Relevant past experience\n- Success: look at the notes\nTools: read\n" in system["content"]
