"""The demo against the bundled scripted provider: it must fix the sample project in
its own copy, say which provider it used, and exit 0 only when the tests pass."""

import os
import subprocess
import sys

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
DEMO = os.path.join(ROOT, "examples", "demo.py")
SAMPLE = os.path.join(ROOT, "examples", "sample_project")
TESTS = [sys.executable, "-m", "unittest", "-q", "test_textstats"]


def run_demo(*args):
    env = dict(os.environ)
    env.pop("OPENAI_API_KEY", None)
    return subprocess.run([sys.executable, DEMO, *args], capture_output=True, text=True, timeout=120, env=env)


def test_without_a_key_the_demo_fixes_its_copy_through_the_scripted_provider(tmp_path):
    copy = tmp_path / "project"
    result = run_demo("--keep", str(copy))
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("Running against the bundled scripted provider on http://127.0.0.1:")
    assert "no OPENAI_API_KEY" in lines[0]
    out = result.stdout
    # The tools really ran against the copy: the first test run fails, the last passes.
    for step in ("→ bash", "→ read", "→ edit"):
        assert step in out
    assert out.index("AssertionError: 2 != 4") < out.index("→ edit") < out.index("Ran 3 tests")
    assert "[turn 5 " in out and "Final answer:" in out and "Token usage:" in out
    assert out.rstrip().endswith("Tests pass.")
    assert 'text.split(" ")' not in (copy / "textstats.py").read_text()
    assert subprocess.run(TESTS, cwd=copy, capture_output=True).returncode == 0
    # The sample itself is left as it was: its test still fails.
    assert subprocess.run(TESTS, cwd=SAMPLE, capture_output=True).returncode != 0
