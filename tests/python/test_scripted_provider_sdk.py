"""The scripted provider's replies have the real wire shape: the official SDKs
parse them, streamed and not."""

import os
import sys

import anthropic
import openai
import pytest
import pytest_asyncio

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from scripted_provider import ScriptedProvider  # noqa: E402

OPENAI_ANSWER = {
    "text": "Hello there",
    "text_pieces": ["Hel", "lo", " there"],
    "reasoning": "think",
    "tool_calls": [
        {"id": "call_1", "name": "read", "arguments": {"path": "a.txt"}, "argument_pieces": ['{"path"', ':"a.txt"}']}
    ],
    "usage": {"prompt_tokens": 10, "completion_tokens": 5, "cached_tokens": 4},
}

ANTHROPIC_ANSWER = {
    "content": [
        {"type": "thinking", "thinking": "let me see", "signature": "sig-1", "pieces": ["let ", "me see"]},
        {"type": "text", "text": "Reading it.", "pieces": ["Read", "ing it."]},
        {
            "type": "tool_use",
            "id": "toolu_1",
            "name": "read",
            "input": {"path": "a.txt"},
            "pieces": ['{"pa', 'th":"a.txt"}'],
        },
    ],
    "usage": {"input_tokens": 12, "output_tokens": 7, "cache_read_input_tokens": 3},
}


@pytest_asyncio.fixture
async def provider():
    server = ScriptedProvider()
    await server.start()
    yield server
    await server.stop()


def openai_client(server):
    return openai.AsyncOpenAI(api_key="k", base_url=f"http://127.0.0.1:{server.port}/v1", max_retries=0)


def anthropic_client(server):
    return anthropic.AsyncAnthropic(api_key="k", base_url=f"http://127.0.0.1:{server.port}", max_retries=0)


@pytest.mark.asyncio
async def test_openai_sdk_reads_a_whole_answer(provider):
    provider.script([{"openai": OPENAI_ANSWER}])
    async with openai_client(provider) as client:
        answer = await client.chat.completions.create(model="m", messages=[{"role": "user", "content": "hi"}])
    choice = answer.choices[0]
    assert choice.message.content == "Hello there"
    assert choice.finish_reason == "tool_calls"
    assert choice.message.tool_calls[0].function.name == "read"
    assert choice.message.tool_calls[0].function.arguments == '{"path":"a.txt"}'
    assert answer.usage.prompt_tokens == 10 and answer.usage.total_tokens == 15
    assert answer.usage.prompt_tokens_details.cached_tokens == 4
    assert provider.requests[0]["path"] == "/v1/chat/completions"


@pytest.mark.asyncio
async def test_openai_sdk_reads_a_streamed_answer(provider):
    provider.script([{"openai": OPENAI_ANSWER}])
    text, args, usage, finish = "", "", None, None
    async with openai_client(provider) as client:
        stream = await client.chat.completions.create(
            model="m", messages=[{"role": "user", "content": "hi"}], stream=True, stream_options={"include_usage": True}
        )
        async for chunk in stream:
            if chunk.usage is not None:
                usage = chunk.usage
            for choice in chunk.choices:
                text += choice.delta.content or ""
                for call in choice.delta.tool_calls or []:
                    args += call.function.arguments or ""
                finish = choice.finish_reason or finish
    assert text == "Hello there"
    assert args == '{"path":"a.txt"}'
    assert finish == "tool_calls"
    assert usage.completion_tokens == 5


@pytest.mark.asyncio
async def test_anthropic_sdk_reads_a_whole_answer(provider):
    provider.script([{"anthropic": ANTHROPIC_ANSWER}])
    async with anthropic_client(provider) as client:
        message = await client.messages.create(model="m", max_tokens=100, messages=[{"role": "user", "content": "hi"}])
    assert [b.type for b in message.content] == ["thinking", "text", "tool_use"]
    assert message.content[0].signature == "sig-1"
    assert message.content[2].input == {"path": "a.txt"}
    assert message.stop_reason == "tool_use"
    assert message.usage.cache_read_input_tokens == 3
    assert provider.requests[0]["path"] == "/v1/messages"


@pytest.mark.asyncio
async def test_anthropic_sdk_reads_a_streamed_answer(provider):
    provider.script([{"anthropic": ANTHROPIC_ANSWER}])
    async with anthropic_client(provider) as client:
        async with client.messages.stream(
            model="m", max_tokens=100, messages=[{"role": "user", "content": "hi"}]
        ) as stream:
            message = await stream.get_final_message()
    assert message.content[0].thinking == "let me see"
    assert message.content[0].signature == "sig-1"
    assert message.content[1].text == "Reading it."
    assert message.content[2].input == {"path": "a.txt"}
    assert message.stop_reason == "tool_use"
    assert message.usage.output_tokens == 7


def oa_calls(*ids):
    return {
        "role": "assistant",
        "content": None,
        "tool_calls": [{"id": i, "type": "function", "function": {"name": "read", "arguments": "{}"}} for i in ids],
    }


def oa_result(call_id):
    return {"role": "tool", "tool_call_id": call_id, "content": "ok"}


HI = {"role": "user", "content": "hi"}

# Conversations in the chat-completions form, and the problem the provider names
# (None: accepted).
OPENAI_CONVERSATIONS = [
    ("two calls answered", [HI, oa_calls("a", "b"), oa_result("a"), oa_result("b"), HI], None),
    ("a result no call has", [HI, oa_result("x")], "tool result for 'x' answers no call"),
    ("a call left open by the next turn", [HI, oa_calls("a"), HI], "calls ['a'] of message 1 have no result"),
    ("a call open at the end", [HI, oa_calls("a")], "the request ends with calls ['a']"),
    ("a call answered twice", [HI, oa_calls("a"), oa_result("a"), oa_result("a")], "call 'a' answered twice"),
    (
        "a call id used twice",
        [HI, oa_calls("a"), oa_result("a"), oa_calls("a"), oa_result("a")],
        "tool call id 'a' used twice",
    ),
    (
        "an answer without content",
        [HI, {"role": "assistant", "content": ""}, HI],
        "message 1 (assistant) has no content",
    ),
    ("a user message of empty texts", [{"role": "user", "content": [{"type": "text", "text": ""}]}], "has no content"),
]


IMAGE = {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "iVBORw0KGgo="}}


def text(value):
    return {"type": "text", "text": value}


def an_use(call_id):
    return {"type": "tool_use", "id": call_id, "name": "read", "input": {}}


def an_result(call_id):
    return {"type": "tool_result", "tool_use_id": call_id, "content": "ok"}


# Conversations in the messages form; consecutive messages of one role are one turn.
ANTHROPIC_CONVERSATIONS = [
    (
        "results of one turn in two messages",
        [
            HI,
            {"role": "assistant", "content": [an_use("a"), an_use("b")]},
            {"role": "user", "content": [an_result("a")]},
            {"role": "user", "content": [an_result("b")]},
        ],
        None,
    ),
    (
        "a result one turn too late",
        [
            HI,
            {"role": "assistant", "content": [an_use("a")]},
            HI,
            {"role": "assistant", "content": "ok"},
            {"role": "user", "content": [an_result("a")]},
        ],
        "calls ['a'] of message 1 have no result",
    ),
    (
        "an answer without content",
        [HI, {"role": "assistant", "content": []}, HI],
        "message 1 (assistant) has no content",
    ),
    (
        "a call id used twice",
        [
            HI,
            {"role": "assistant", "content": [an_use("a"), an_use("a")]},
            {"role": "user", "content": [an_result("a")]},
        ],
        "tool call id 'a' used twice",
    ),
    (
        "ids of the forms providers hand out, texts with white space around a character, images in a tool result",
        [
            {"role": "user", "content": [IMAGE, text(" what is this? ")]},
            {
                "role": "assistant",
                "content": [
                    text("\nLooking."),
                    an_use("toolu_01A09q90qw90lq917835lq9"),
                    an_use("call_-8967453049519012345"),
                    an_use("D681PevKs"),
                    an_use("a"),
                ],
            },
            {
                "role": "user",
                "content": [
                    {
                        "type": "tool_result",
                        "tool_use_id": "toolu_01A09q90qw90lq917835lq9",
                        "content": [text("x"), IMAGE],
                    },
                    {"type": "tool_result", "tool_use_id": "call_-8967453049519012345", "content": [IMAGE]},
                    {"type": "tool_result", "tool_use_id": "D681PevKs", "content": ""},
                    an_result("a"),
                ],
            },
        ],
        None,
    ),
    (
        "a call id with a dot and a colon",
        [
            HI,
            {"role": "assistant", "content": [an_use("functions.read:0")]},
            {"role": "user", "content": [an_result("functions.read:0")]},
        ],
        "tool_use.id 'functions.read:0' does not match ^[a-zA-Z0-9_-]+$",
    ),
    (
        "a result's id with a blank",
        [HI, {"role": "assistant", "content": [an_use("call 0")]}, {"role": "user", "content": [an_result("call 0")]}],
        "tool_result.tool_use_id 'call 0' does not match ^[a-zA-Z0-9_-]+$",
    ),
    (
        "an empty call id",
        [HI, {"role": "assistant", "content": [an_use("")]}, {"role": "user", "content": [an_result("")]}],
        "tool_use.id '' does not match",
    ),
    (
        "an empty text beside an image",
        [{"role": "user", "content": [IMAGE, text("")]}],
        "message 0: text block '' holds no non-white-space text",
    ),
    (
        "a text of white space before a call",
        [
            HI,
            {"role": "assistant", "content": [text(" \n"), an_use("a")]},
            {"role": "user", "content": [an_result("a")]},
        ],
        "message 1: text block ' \\n' holds no non-white-space text",
    ),
    (
        "an empty text in a tool result",
        [
            HI,
            {"role": "assistant", "content": [an_use("a")]},
            {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "a", "content": [text(""), IMAGE]}]},
        ],
        "message 2: tool result's text block '' holds no non-white-space text",
    ),
    (
        "a member beside role and content",
        [HI, {"role": "assistant", "content": "ok", "reasoning_content": "first"}, HI],
        "message 1: members ['reasoning_content'] are not permitted",
    ),
]


@pytest.mark.invalid_requests("conversations a provider refuses, to see the provider refuse them")
@pytest.mark.parametrize(
    "messages, problem", [c[1:] for c in OPENAI_CONVERSATIONS], ids=[c[0] for c in OPENAI_CONVERSATIONS]
)
async def test_openai_requests_a_provider_would_refuse_are_refused(provider, messages, problem):
    provider.script([{"openai": {"text": "fine", "usage": {}}}])
    async with openai_client(provider) as client:
        if problem is None:
            answer = await client.chat.completions.create(model="m", messages=messages)
            assert answer.choices[0].message.content == "fine"
            assert provider.violations == []
            return
        with pytest.raises(openai.BadRequestError) as refused:
            await client.chat.completions.create(model="m", messages=messages)
    assert problem in refused.value.message
    assert len(provider.violations) == 1 and problem in "; ".join(provider.violations[0]["problems"])
    assert provider.replies, "a refused request takes no scripted reply"


@pytest.mark.invalid_requests("conversations a provider refuses, to see the provider refuse them")
@pytest.mark.parametrize(
    "messages, problem", [c[1:] for c in ANTHROPIC_CONVERSATIONS], ids=[c[0] for c in ANTHROPIC_CONVERSATIONS]
)
async def test_anthropic_requests_a_provider_would_refuse_are_refused(provider, messages, problem):
    provider.script([{"anthropic": {"content": [{"type": "text", "text": "fine"}]}}])
    async with anthropic_client(provider) as client:
        if problem is None:
            message = await client.messages.create(model="m", max_tokens=10, messages=messages)
            assert message.content[0].text == "fine"
            assert provider.violations == []
            return
        with pytest.raises(anthropic.BadRequestError) as refused:
            await client.messages.create(model="m", max_tokens=10, messages=messages)
    assert problem in refused.value.message
    assert len(provider.violations) == 1 and problem in "; ".join(provider.violations[0]["problems"])
