"""An Agent whose provider is the scripted provider server, and the replies the
tests script for it (chat-completions answers)."""

import json
import time

import pytest

from rir_uruz import Agent


def provider_hcl(base_url: str) -> str:
    """A configuration whose default model is served by the provider at `base_url`."""
    return f"""
default_model = "openai/gpt-4o"
providers {{
  name = "openai"
  api_key = "test-key"
  base_url = "{base_url}"
  models {{
    id = "gpt-4o"
  }}
  models {{
    id = "gpt-4o-mini"
  }}
}}
"""


def make_agent(provider) -> Agent:
    return Agent.create(provider_hcl(provider.base_url))


def answer(text: str, pieces=None, prompt_tokens: int = 7, completion_tokens: int = 3, **extra) -> dict:
    """A final answer without tool calls."""
    body = {"text": text, "usage": {"prompt_tokens": prompt_tokens, "completion_tokens": completion_tokens}}
    if pieces is not None:
        body["text_pieces"] = pieces
    return {"openai": body, **extra}


def tool_call(name: str, arguments: dict, call_id: str = "call-1") -> dict:
    """An answer that asks for one tool call."""
    return {
        "openai": {
            "tool_calls": [{"id": call_id, "name": name, "arguments": arguments}],
            "usage": {"prompt_tokens": 5, "completion_tokens": 1},
        }
    }


def request_bodies(provider) -> list[dict]:
    """The JSON bodies of the model requests the provider received, in order."""
    return [json.loads(r["body"]) for r in provider.requests() if r["path"].endswith("/chat/completions")]


def wait_for_requests(provider, count: int) -> None:
    """Waits until the provider has received `count` requests."""
    while len(provider.requests()) < count:
        time.sleep(0.02)


@pytest.fixture
def agent(scripted_provider):
    return make_agent(scripted_provider)


@pytest.fixture
def session(agent, tmp_path):
    """A session on a fresh workspace in which every tool may run."""
    return agent.session(str(tmp_path), permissive=True)


# The model of each provider `providers_hcl` configures, by provider name: one
# OpenAI-compatible, one of the messages protocol, one Zhipu.
MODELS = {"openai": "openai/gpt-4o", "anthropic": "anthropic/claude-test", "zhipu": "zhipu/glm-test"}


def providers_hcl(servers: dict) -> str:
    """A configuration with the providers of MODELS, each served by its own scripted
    provider in `servers`; the default model is the OpenAI-compatible one."""
    blocks = "".join(
        f"""providers {{
  name = "{name}"
  api_key = "{name}-key"
  base_url = "{servers[name].base_url}"
  models {{
    id = "{model.split("/", 1)[1]}"
  }}
}}
"""
        for name, model in MODELS.items()
    )
    return f'default_model = "{MODELS["openai"]}"\n{blocks}'


def model_requests(provider) -> list[dict]:
    """The JSON bodies of the model requests of either protocol the provider received."""
    return [
        json.loads(r["body"])
        for r in provider.requests()
        if r["path"].endswith("/chat/completions") or r["path"].endswith("/messages")
    ]


@pytest.fixture
def providers(scripted_provider):
    """A scripted provider for each provider of MODELS, by name; the OpenAI-compatible
    one is `scripted_provider`."""
    from scripted_provider import ThreadedProvider

    others = {name: ThreadedProvider() for name in MODELS if name != "openai"}
    yield {"openai": scripted_provider, **others}
    for provider in others.values():
        provider.close()
