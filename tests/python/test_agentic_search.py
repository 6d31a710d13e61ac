"""The agentic search as a Python host reaches it: a session's direct tool call,
with the session's own settings and document parsers."""

import pytest

import rir_uruz
from provider_agent import provider_hcl

# Nothing listens on port 9: the search never calls the model.
NO_PROVIDER = "http://127.0.0.1:9"


@pytest.fixture
def session(tmp_path):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "dock.rs").write_text("fn main() {}\n// the quay wall\n")
    (tmp_path / "notes.txt").write_text("nothing here\n")
    return rir_uruz.Agent.create(provider_hcl(NO_PROVIDER)).session(str(tmp_path), permissive=True), tmp_path


def test_session_tool_searches_the_workspace_in_each_mode(session):
    s, root = session
    fast = s.tool("agentic_search", {"query": "quay"})
    assert fast.exit_code == 0
    assert fast.output == (
        'Found 1 file(s) matching "quay"\n\n'
        f"─── {root}/src/dock.rs (code, relevance: 0.85) ───\n"
        "  fn main() {}\n▶ L2: // the quay wall\n\n"
    )
    assert s.tool("agentic_search", {"query": "dock", "mode": "filename_only"}).output == f"{root}/src/dock.rs"
    deep = s.tool("agentic_search", {"query": "quay", "mode": "deep"}).output
    assert deep.startswith('Deep search found 1 evidence region(s) for "quay"\n\n')
    assert "▶ L   2: // the quay wall\n" in deep


def test_session_tool_raises_the_calls_failure_without_a_query(session):
    s, _ = session
    with pytest.raises(RuntimeError, match="query parameter is required"):
        s.tool("agentic_search", {"mode": "deep"})
