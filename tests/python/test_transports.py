import pytest

from rir_uruz import HttpTransport, StdioTransport, UnixSocketTransport, WebSocketTransport


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda: StdioTransport("python", []), 'StdioTransport(program="python", args=[])'),
        (
            lambda: StdioTransport(program="py", args=["a b", 'q"uote', "tab\t", "nl\n"]),
            r'StdioTransport(program="py", args=["a b", "q\"uote", "tab\t", "nl\n"])',
        ),
        (lambda: StdioTransport("p", ("x", "y")), 'StdioTransport(program="p", args=["x", "y"])'),
        (lambda: HttpTransport("http://127.0.0.1:1/e"), 'HttpTransport(url="http://127.0.0.1:1/e")'),
        (lambda: HttpTransport("http://h", auth_token="s3cret"), 'HttpTransport(url="http://h")'),
        (lambda: WebSocketTransport("ws://h", "s3cret"), 'WebSocketTransport(url="ws://h")'),
        (lambda: UnixSocketTransport(path="/tmp/a\\b.sock"), r'UnixSocketTransport(path="/tmp/a\\b.sock")'),
        (lambda: UnixSocketTransport(""), 'UnixSocketTransport(path="")'),
    ],
)
def test_text_forms(make, text):
    transport = make()
    assert repr(transport) == text
    assert str(transport) == text
    assert "s3cret" not in repr(transport)


@pytest.mark.parametrize("cls", [HttpTransport, WebSocketTransport])
def test_auth_token_set_and_cleared(cls):
    transport = cls("http://h")
    assert transport.auth_token is None
    transport.auth_token = "tok"
    assert transport.auth_token == "tok"
    transport.auth_token = None
    assert transport.auth_token is None
    transport.url = "http://other"
    assert transport.url == "http://other"


def test_stdio_args_are_copied_out_and_refuse_a_str():
    transport = StdioTransport("prog", ["a"])
    args = transport.args
    args.append("b")
    assert transport.args == ["a"]
    assert transport.args is not transport.args
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        StdioTransport("prog", "abc")
    with pytest.raises(TypeError, match="argument 'args': Can't extract `str` to `Vec`"):
        transport.args = "abc"
    assert transport.args == ["a"]
    with pytest.raises(TypeError, match="argument 'args'"):
        transport.args = ["ok", 3]
    assert transport.args == ["a"]


@pytest.mark.parametrize(
    "make, prop, value",
    [
        (lambda: StdioTransport("p", []), "program", 1),
        (lambda: HttpTransport("u"), "url", None),
        (lambda: HttpTransport("u"), "auth_token", 5),
        (lambda: WebSocketTransport("u"), "url", b"bytes"),
        (lambda: UnixSocketTransport("p"), "path", 1.5),
    ],
)
def test_wrong_types_name_the_property_and_keep_the_old_value(make, prop, value):
    transport = make()
    old = getattr(transport, prop)
    with pytest.raises(TypeError, match=f"argument '{prop}'"):
        setattr(transport, prop, value)
    assert getattr(transport, prop) == old
    with pytest.raises(AttributeError, match="can't delete attribute"):
        delattr(transport, prop)


@pytest.mark.parametrize(
    "call, arg",
    [
        (lambda: StdioTransport(1, []), "program"),
        (lambda: HttpTransport(url=3), "url"),
        (lambda: WebSocketTransport("u", auth_token=3), "auth_token"),
        (lambda: UnixSocketTransport(None), "path"),
    ],
)
def test_constructor_type_errors_name_the_argument(call, arg):
    with pytest.raises(TypeError, match=f"argument '{arg}'"):
        call()


def test_docs_describe_the_transport():
    assert "Launches a child process and communicates via stdin/stdout using JSON-RPC 2.0." in StdioTransport.__doc__
    assert "StdioTransport(program='python', args=['ekt_server.py'])" in StdioTransport.__doc__
    for cls in (HttpTransport, WebSocketTransport, UnixSocketTransport):
        assert "ekt_transport" in cls.__doc__
