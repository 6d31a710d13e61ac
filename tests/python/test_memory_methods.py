"""The Session methods over a session's memory, on a file memory store in a
temporary directory."""

import inspect
import json
import subprocess
import sys
import textwrap
import threading

import pytest

from provider_agent import agent, answer, make_agent, provider_hcl, request_bodies, session, tool_call  # noqa: F401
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

INDEX_KEYS = ["id", "content_lower", "tags", "importance", "timestamp", "memory_type"]
# An agent for sessions that never call the model.
OFFLINE_HCL = provider_hcl("http://127.0.0.1:9")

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


def on_disk(memory) -> tuple[list[str], list[str]]:
    """The ids of the index file, in order, and the stems of the item files, sorted."""
    indexed = [entry["id"] for entry in json.loads((memory / "index.json").read_text())]
    return indexed, sorted(path.stem for path in (memory / "items").iterdir())


@pytest.mark.parametrize("shared", ["one options object", "two store objects on one directory"])
def test_sessions_on_one_memory_directory_keep_every_item(agent, tmp_path, shared):  # noqa: F811
    memory = tmp_path / "memory"
    workspace = tmp_path / "work"
    workspace.mkdir()

    def options():
        made = SessionOptions()
        made.memory_store = FileMemoryStore(str(memory))
        return made

    first_options = options()
    second_options = first_options if shared == "one options object" else options()
    first = agent.session(str(workspace), options=first_options)
    second = agent.session(str(workspace), options=second_options)
    first.remember_success("alpha job", ["read"], "one")
    second.remember_success("beta job", ["read"], "two")
    # Each sees what the other stored as soon as it is stored.
    assert [i["metadata"]["prompt"] for i in second.recall_similar("alpha")] == ["alpha job"]
    first.remember_failure("gamma job", "three", ["bash"])
    later = agent.session(str(workspace), options=options())
    assert later.memory_stats()["long_term_count"] == 3
    assert sorted(i["metadata"]["prompt"] for i in later.recall_similar("job", limit=10)) == [
        "alpha job",
        "beta job",
        "gamma job",
    ]
    indexed, files = on_disk(memory)
    assert sorted(indexed) == files and len(files) == 3


def test_host_threads_storing_into_one_session_lose_nothing(memory_session, tmp_path):
    def store(thread):
        for i in range(25):
            memory_session.remember_success(f"thread {thread} job {i}", ["read"], "done")

    threads = [threading.Thread(target=store, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert memory_session.memory_stats()["long_term_count"] == 100
    indexed, files = on_disk(tmp_path / "memory")
    assert len(indexed) == 100 and sorted(indexed) == files


def test_two_processes_storing_at_once_into_one_directory_lose_nothing(fresh_python, tmp_path):
    memory = tmp_path / "memory"
    go = tmp_path / "go"
    child = textwrap.dedent(f"""
        import os, sys, time
        from rir_uruz import Agent, FileMemoryStore, SessionOptions
        options = SessionOptions()
        options.memory_store = FileMemoryStore({str(memory)!r})
        session = Agent.create({OFFLINE_HCL!r}).session({str(tmp_path)!r}, options=options)
        while not os.path.exists({str(go)!r}):
            time.sleep(0.005)
        for i in range(100):
            session.remember_success(f"{{sys.argv[1]}} {{i}}", ["read"], "r" * 2000)
        print(session.memory_stats()["long_term_count"])
    """)
    children = [
        subprocess.Popen([sys.executable, "-c", child, name], stdout=subprocess.PIPE, text=True)
        for name in ("left", "right")
    ]
    go.write_text("")
    outputs = [c.communicate(timeout=100)[0] for c in children]
    assert [c.returncode for c in children] == [0, 0]
    # Each saw at least its own hundred, and the last to end all two hundred.
    assert 100 <= min(int(o) for o in outputs) and max(int(o) for o in outputs) == 200
    indexed, files = on_disk(memory)
    assert len(indexed) == 200 and sorted(indexed) == files
    counted = fresh_python(
        textwrap.dedent(f"""
        from rir_uruz import Agent, FileMemoryStore, SessionOptions
        options = SessionOptions()
        options.memory_store = FileMemoryStore({str(memory)!r})
        session = Agent.create({OFFLINE_HCL!r}).session({str(tmp_path)!r}, options=options)
        print(session.memory_stats()["long_term_count"], len(session.recall_similar("right", limit=500)))
    """)
    )
    assert counted.split() == ["200", "100"]


def test_a_directory_written_in_the_index_format_of_before_loads_and_stays_readable(agent, tmp_path):  # noqa: F811
    # The layout as it has always been written: an indented item file per item and
    # one compact array of six-key entries that holds each item's lower-case text.
    memory = tmp_path / "memory"
    (memory / "items").mkdir(parents=True)
    index = []
    for number, (word, stamp) in enumerate([("Older", "2025-01-30T08:15:00.250Z"), ("Newer", "2025-02-01T10:00:00Z")]):
        item = {
            "id": f"item-{number}",
            "content": f"{word} Deploy notes",
            "timestamp": stamp,
            "importance": 0.8,
            "tags": ["success"],
            "memory_type": "procedural",
            "metadata": {"prompt": word},
            "access_count": 0,
            "last_accessed": None,
        }
        (memory / "items" / f"item-{number}.json").write_text(json.dumps(item, indent=2))
        index.append({key: item["content"].lower() if key == "content_lower" else item[key] for key in INDEX_KEYS})
    (memory / "index.json").write_text(json.dumps(index, separators=(",", ":")))
    workspace = tmp_path / "work"
    workspace.mkdir()
    options = SessionOptions()
    options.memory_store = FileMemoryStore(str(memory))
    session = agent.session(str(workspace), options=options)
    assert sorted(i["id"] for i in session.recall_similar("deploy notes")) == ["item-0", "item-1"]
    session.remember_success("Third", ["read"], "deploy notes again")
    entries = json.loads((memory / "index.json").read_text())
    assert [e["id"] for e in entries[:2]] == ["item-0", "item-1"] and len(entries) == 3
    assert all(list(e) == INDEX_KEYS for e in entries)
    assert entries[2]["content_lower"] == "success: third\ntools: read\nresult: deploy notes again"
    # Still the one compact array that readers of the format expect.
    assert (memory / "index.json").read_text() == json.dumps(entries, separators=(",", ":"), ensure_ascii=False)


# Ways an item file may be damaged by someone else.
DAMAGES = {
    "truncated": lambda path: path.write_bytes(path.read_bytes()[:20]),
    "a value of the wrong type": lambda path: path.write_text(
        json.dumps({**json.loads(path.read_text()), "importance": "high"})
    ),
    "nested 100,000 deep": lambda path: path.write_text("[" * 100000 + "]" * 100000),
    "not utf-8": lambda path: path.write_bytes(b"\xff" + path.read_bytes()),
    "a directory in its place": lambda path: (path.unlink(), path.mkdir()),
}


@pytest.mark.parametrize("damage", DAMAGES.values(), ids=DAMAGES.keys())
def test_a_damaged_item_file_is_skipped_with_a_warning_and_the_rest_recalled(
    scripted_provider, memory_session, tmp_path, capfd, damage
):
    session = memory_session
    for n in ("one", "two", "three"):
        session.remember_success(f"alpha task {n}", ["read"], "done")
    items = session.recall_similar("alpha task")
    assert len(items) == 3
    damaged, kept = items[0], items[1:]
    damage(tmp_path / "memory" / "items" / f"{damaged['id']}.json")

    assert [item["content"] for item in session.recall_similar("alpha task")] == [item["content"] for item in kept]
    scripted_provider.script([answer("ok")])
    session.send("alpha task")
    system = request_bodies(scripted_provider)[-1]["messages"][0]["content"]
    recalled = system.split("\n\n## Relevant past experience\n", 1)[1]
    assert recalled.startswith("\n".join(f"- {item['content']}" for item in kept))
    assert damaged["content"] not in system
    assert capfd.readouterr().err.count(f"Memory item {damaged['id']} skipped: ") == 2


@pytest.mark.parametrize(
    "damage", [lambda path: path.unlink(), *DAMAGES.values()], ids=["removed by hand", *DAMAGES.keys()]
)
def test_a_query_reads_at_most_its_limit_of_item_files(memory_session, tmp_path, damage):
    session = memory_session
    for n in ("one", "two", "three"):
        session.remember_success(f"alpha task {n}", ["read"], "done")
    first, second, third = session.recall_similar("alpha task")
    damage(tmp_path / "memory" / "items" / f"{first['id']}.json")
    # The first two entries are read; the one that cannot be is missing, and the
    # third does not take its place.
    assert [item["id"] for item in session.recall_similar("alpha task", 2)] == [second["id"]]
    assert [item["id"] for item in session.recall_similar("alpha task", 3)] == [second["id"], third["id"]]


def test_a_recalled_item_goes_into_the_system_prompt_cut_as_agents_md_is(scripted_provider, memory_session):
    session = memory_session
    session.remember_success("beta task", ["read"], "r" * (1 << 20))
    [item] = session.recall_similar("beta task")
    scripted_provider.script([answer("ok")])
    session.send("beta task")
    system = request_bodies(scripted_provider)[-1]["messages"][0]["content"]
    cap = 256 * 1024
    assert "- " + item["content"][:cap] in system
    assert item["content"][: cap + 1] not in system
