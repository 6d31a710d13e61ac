import pathlib

import pytest

from rir_uruz import DefaultSecurityProvider, FileMemoryStore, FileSessionStore, MemorySessionStore


@pytest.mark.parametrize(
    "store, text",
    [
        (FileMemoryStore("./memory"), 'FileMemoryStore(dir="./memory")'),
        (FileSessionStore(""), 'FileSessionStore(dir="")'),
        (FileSessionStore('a"b\\c'), r'FileSessionStore(dir="a\"b\\c")'),
        (FileSessionStore(dir="x\ny\tz\r"), r'FileSessionStore(dir="x\ny\tz\r")'),
        (FileMemoryStore("bell\x07"), r'FileMemoryStore(dir="bell\u{7}")'),
        (MemorySessionStore(), "MemorySessionStore()"),
        (DefaultSecurityProvider(), "DefaultSecurityProvider()"),
    ],
)
def test_text_forms(store, text):
    assert repr(store) == text


@pytest.mark.parametrize("cls", [FileMemoryStore, FileSessionStore])
def test_dir_is_kept_as_given_and_replaced_by_assignment(cls, tmp_path):
    store = cls("relative/dir")
    assert store.dir == "relative/dir"
    store.dir = str(tmp_path)
    assert store.dir == str(tmp_path)
    # Nothing is created or checked.
    assert not pathlib.Path("relative/dir").exists()


@pytest.mark.parametrize("cls", [FileMemoryStore, FileSessionStore])
def test_dir_refuses_other_types_and_deletion(cls, tmp_path):
    with pytest.raises(TypeError, match="argument 'dir'"):
        cls(tmp_path)  # a path object is not a str
    store = cls("keep")
    with pytest.raises(TypeError, match="argument 'dir'"):
        store.dir = 1
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del store.dir
    assert store.dir == "keep"


@pytest.mark.parametrize("cls", [MemorySessionStore, DefaultSecurityProvider])
def test_constructors_without_arguments_refuse_one(cls):
    with pytest.raises(TypeError):
        cls(1)
    with pytest.raises(TypeError):
        cls(dir="x")


def test_docs_show_their_use():
    assert FileMemoryStore.__doc__.startswith("File-backed long-term memory store.")
    assert FileSessionStore.__doc__.startswith(
        "File-backed session store \u2014 persists sessions to disk for later resumption."
    )
    assert MemorySessionStore.__doc__.startswith("In-memory (non-persistent) session store.")
    assert DefaultSecurityProvider.__doc__.startswith(
        "Default security provider: input taint tracking + output sanitisation."
    )
