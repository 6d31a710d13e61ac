import os
import subprocess
import sys

import pytest


def run_python(code: str) -> str:
    """Runs `code` in a fresh interpreter with this test run's module path; returns stdout."""
    result = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        timeout=60,
        env=dict(os.environ),
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


@pytest.fixture
def fresh_python():
    return run_python


SUPPORT = os.path.join(os.path.dirname(__file__), "..", "support")


@pytest.fixture
def scripted_provider():
    """The scripted model provider on 127.0.0.1, served from a thread of its own."""
    sys.path.insert(0, SUPPORT)
    from scripted_provider import ThreadedProvider

    provider = ThreadedProvider()
    yield provider
    provider.close()


@pytest.fixture
def ekt_server():
    """The scripted EKT hook server on 127.0.0.1, served from a thread of its own."""
    sys.path.insert(0, SUPPORT)
    from ekt_server import ThreadedEktServer

    server = ThreadedEktServer()
    yield server
    server.close()
