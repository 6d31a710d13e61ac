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
sys.path.insert(0, SUPPORT)

import scripted_provider as scripted_provider_module  # noqa: E402

INVALID_REQUESTS = "invalid_requests"


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        f"{INVALID_REQUESTS}(reason): the test sends model requests its provider would refuse, on purpose; "
        "the scripted provider takes them as they come and the test is not failed for them",
    )


@pytest.hookimpl(wrapper=True)
def pytest_runtest_call(item):
    """Fails a test whose model requests a provider would refuse, also when the
    engine went on after the refusal (a summary or side call that failed quietly)."""
    seen = {id(p): len(p.violations) for p in scripted_provider_module.live_providers()}
    result = yield
    if item.get_closest_marker(INVALID_REQUESTS) is None:
        found = [v for p in scripted_provider_module.live_providers() for v in list(p.violations)[seen.get(id(p), 0) :]]
        if found:
            lines = "\n".join(f"  {v['path']}: {'; '.join(v['problems'])}" for v in found)
            pytest.fail(f"the scripted provider received requests a provider would refuse:\n{lines}", pytrace=False)
    return result


@pytest.fixture
def scripted_provider(request):
    """The scripted model provider on 127.0.0.1, served from a thread of its own.
    It refuses requests a provider would refuse, unless the test is marked
    `invalid_requests`."""
    marked = request.node.get_closest_marker(INVALID_REQUESTS) is not None
    provider = scripted_provider_module.ThreadedProvider(check_requests=not marked)
    yield provider
    provider.close()


@pytest.fixture
def ekt_server():
    """The scripted EKT hook server on 127.0.0.1, served from a thread of its own."""
    from ekt_server import ThreadedEktServer

    server = ThreadedEktServer()
    yield server
    server.close()
