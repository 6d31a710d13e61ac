"""A long session's memory: a child interpreter sends many prompts to the scripted
provider (served by this process, which keeps only the size of each request) and
reports how far its resident memory grew beside the size of its history."""

import json
import os
import subprocess
import sys
import textwrap

from provider_agent import provider_hcl
from sanitizer_support import assert_memory_below

PROMPTS = 1000
WARM_UP = 20

CHILD = textwrap.dedent(
    """
    import gc, json, sys
    from rir_uruz import Agent

    def rss():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024

    hcl, workspace, prompts, warm_up = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    session = Agent.create(hcl).session(workspace)
    prompt = "p" * 1024
    for _ in range(warm_up):
        session.send(prompt)
    gc.collect()
    before = rss()
    for _ in range(prompts - warm_up):
        session.send(prompt)
    gc.collect()
    after = rss()
    history = session.history()
    print(json.dumps({"growth": after - before, "history_bytes": len(json.dumps(history)),
                      "messages": len(history)}))
    """
)


def test_memory_grows_with_the_history_not_with_copies_of_it(tmp_path):
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
    from scripted_provider import ThreadedProvider

    provider = ThreadedProvider(record_bodies=False)
    try:
        provider.script(
            [
                {"openai": {"text": f"answer {i}", "usage": {"prompt_tokens": 1, "completion_tokens": 1}}}
                for i in range(PROMPTS)
            ]
        )
        child = subprocess.run(
            [sys.executable, "-c", CHILD, provider_hcl(provider.base_url), str(tmp_path), str(PROMPTS), str(WARM_UP)],
            capture_output=True,
            text=True,
            timeout=110,
            env=dict(os.environ),
        )
        assert child.returncode == 0, child.stderr
        report = json.loads(child.stdout)
        requests = provider.requests()
    finally:
        provider.close()
    assert report["messages"] == 2 * PROMPTS
    assert len(requests) == PROMPTS
    # Each request carried the whole conversation so far.
    assert requests[-1]["body_bytes"] > PROMPTS * 1024
    assert_memory_below(report["growth"], 10 * report["history_bytes"], report)
