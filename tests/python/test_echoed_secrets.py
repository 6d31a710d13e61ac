"""The secrets an agent holds (the provider's API key, an MCP server's OAuth client
secret, the token the exchange got for it, a configured credential header) never
leave in a text made from a peer's answer. Each source quotes each secret back:
the model API of either wire format in its refusal, the OAuth token endpoint
quoting the submitted form, MCP servers over both HTTP transports refusing the
handshake or a call with a body naming the bearer token. Every place the text
reaches shows the secret masked: the raised error, the server's status, the log at
the default and at the debug level, the tool_end event, the history, the saved
session file and the requests sent to the model provider. A text without a held
secret reaches the same places unchanged.

Each case runs in a process of its own: the log level is read once per process,
and no hold of an earlier case is left in the table."""

import json
import os
import subprocess
import sys
from urllib.parse import quote, quote_plus

import pytest

from process_support import start_mcp_http_server
from provider_agent import answer, tool_call

API_KEY = "sk-proj-7f3a9c2e41b8d605Qx"
CLIENT_SECRET = "cs/Secret+value 9x="
TOKEN = "at-Issued~4d2c8e1f9a7b"
HEADER_TOKEN = "hv-Configured.c3e8a1d4"
SECRETS = {"api key": API_KEY, "client secret": CLIENT_SECRET, "access token": TOKEN, "header": HEADER_TOKEN}
# The key of a provider that the agent's default model does not use.
OTHER_KEY = "zk-Other.provider-5e6f7a8b"

# What each source says, around the secret (or an ordinary text) it quotes.
BEFORE, AFTER = "echo: ", " :end"
# Ordinary texts beside the secrets: a configured credential too short to be held,
# the value of a header that is no credential, the start of the API key.
SHORT = "abc1234"
TENANT = "acme-tenant-01"
ORDINARY = f"nothing held here; {SHORT}; {TENANT}; {API_KEY[:7]}; Bearer; 401 Unauthorized"
# The client secret of the server whose exchange is refused in the ordinary case:
# too short to be held, masked by its own exchange all the same.
LOCKED_SHORT = "lk9q2"


@pytest.fixture(scope="module")
def peers(tmp_path_factory):
    """The token endpoint (issuing TOKEN) and the MCP server that answers in its
    bodies (its event stream names "/message"); their base URLs."""
    tmp = tmp_path_factory.mktemp("peers")
    token_proc, token_url = start_mcp_http_server(tmp, "token", "--issue", TOKEN)
    body_proc, body_url = start_mcp_http_server(tmp, "body-sse", "--endpoint", "/message")
    yield {"token": token_url, "body": body_url}
    for proc in (token_proc, body_proc):
        proc.kill()
        proc.wait()


def hcl_map(values):
    return "{ " + ", ".join(f"{json.dumps(k)} = {json.dumps(v)}" for k, v in values.items()) + " }"


def oauth_block(token_url, client_secret):
    return f"""  oauth {{
    auth_url      = "http://127.0.0.1:9/authorize"
    token_url     = {json.dumps(token_url)}
    client_id     = "agent"
    client_secret = {json.dumps(client_secret)}
    scopes        = ["tools"]
    redirect_uri  = "http://127.0.0.1:9/back"
  }}"""


def configuration(case):
    """The agent of a case: its provider with the API key; "desk", an HTTP+SSE
    server with a configured bearer header; "vault", a streamable-HTTP server
    reached with the token of the client-credentials exchange; and for the token
    endpoint's case "locked", whose exchange is refused."""
    protocol = case["protocol"]
    model = "gpt-4o" if protocol == "openai" else "claude-test"
    vault_headers = case["headers"].get("vault", {})
    desk_headers = {"Authorization": f"Bearer {HEADER_TOKEN}", "X-Api-Key": SHORT, "X-Tenant": TENANT}
    desk_headers.update(case["headers"].get("desk", {}))
    hcl = f"""
default_model = "{protocol}/{model}"
providers {{
  name     = "{protocol}"
  api_key  = "{API_KEY}"
  base_url = "{case["provider"]}"
  models {{
    id = "{model}"
  }}
}}
mcp_servers {{
  name      = "desk"
  transport = "http"
  url       = "{case["body"]}"
  headers   = {hcl_map(desk_headers)}
}}
mcp_servers {{
  name      = "vault"
  transport = "streamable-http"
  url       = "{case["body"]}/mcp"
  headers   = {hcl_map(vault_headers)}
{oauth_block(case["token"] + "/token", CLIENT_SECRET)}
}}
"""
    if case["source"] == "token endpoint":
        secret = LOCKED_SHORT if case["ordinary"] else CLIENT_SECRET
        quoting = f"{case['token']}/quote?say={quote(case['say'], safe='')}"
        locked = f'mcp_servers {{\n  name = "locked"\n  transport = "streamable-http"\n  url = "{case["body"]}/mcp"\n'
        locked += oauth_block(quoting, secret) + "\n}\n"
        if case.get("locked_first"):
            # First of the servers, beside a provider that no session has asked yet.
            at = hcl.index("mcp_servers {")
            other = (
                f'providers {{\n  name = "zhipu"\n  api_key = "{OTHER_KEY}"\n  models {{\n    id = "glm-4"\n  }}\n}}\n'
            )
            return hcl[:at] + other + locked + hcl[at:]
        hcl += locked
    return hcl


def run_case(case):
    """The child's part: builds the agent, lets the source answer, and prints the
    texts of every place the answer can reach as one JSON object."""
    from rir_uruz import Agent, FileSessionStore, SessionOptions

    places = {}
    agent = Agent.create(configuration(case))
    options = SessionOptions()
    options.session_store = FileSessionStore(case["store"])
    options.session_id = "case"
    session = agent.session(case["workspace"], options, permissive=True, circuit_breaker_threshold=1)
    source = case["source"]
    if source in ("token endpoint", "handshake"):
        server = "locked" if source == "token endpoint" else "vault"
        places["status"] = session.mcp_status()[server]["error"]
        if source == "handshake":
            try:
                session.add_mcp_server(
                    "again", transport="streamable-http", url=case["body"] + "/mcp", headers=case["headers"]["vault"]
                )
            except RuntimeError as error:
                places["error"] = str(error)
    else:
        try:
            places["result"] = session.send("go").text
        except RuntimeError as error:
            places["error"] = str(error)
        session.save()
        places["history"] = json.dumps(session.history())
        with open(os.path.join(case["store"], "case.json"), encoding="utf-8") as saved:
            places["file"] = saved.read()
        events = list(session.stream("go"))
        places["event"] = " | ".join(e.error or "" for e in events if e.event_type == "error")
        places["event"] += " | ".join(e.tool_output or "" for e in events if e.event_type == "tool_end")
    print(json.dumps(places))


def refusal(protocol, say):
    """The model API's 401 of the protocol, quoting `say`."""
    if protocol == "openai":
        error = {"message": f"Incorrect API key provided: {say}", "type": "invalid_request_error"}
        return {"status": 401, "json": {"error": error}}
    error = {"type": "authentication_error", "message": f"invalid x-api-key: {say}"}
    return {"status": 401, "json": {"type": "error", "error": error}}


def tool_calls(name):
    """The replies of a sent run and a streamed one that each call `name` once."""
    return [reply for n in (1, 2) for reply in (tool_call(name, {"text": "hi"}, f"call-{n}"), answer("done"))]


# source: (protocol, the provider's replies for a text quoted, the headers the
# servers get, the places the source's text must reach).
SOURCES = {
    "openai error": ("openai", lambda say: [refusal("openai", say)] * 4, {}, ["error", "event"]),
    "anthropic error": ("anthropic", lambda say: [refusal("anthropic", say)] * 4, {}, ["error", "event"]),
    "token endpoint": ("openai", lambda say: [], {}, ["status", "warning"]),
    "handshake": (
        "openai",
        lambda say: [],
        {"vault": {"X-Refuse": "initialize"}},
        ["status", "error", "warning"],
    ),
    "streamable-http call": (
        "openai",
        lambda say: tool_calls("mcp__vault__echo"),
        {"vault": {"X-Refuse": "tools/call"}},
        ["requests", "history", "file", "event"],
    ),
    "http+sse call": (
        "openai",
        lambda say: tool_calls("mcp__desk__echo"),
        {"desk": {"X-Refuse": "tools/call"}},
        ["requests", "history", "file", "event"],
    ),
}


def observe(scripted_provider, peers, tmp_path, source, say, level, ordinary=False, locked_first=False):
    """Runs the case in a child process; the texts of every place, "stderr" and
    "requests" (the bodies the provider got) among them."""
    protocol, replies, headers, _ = SOURCES[source]
    headers = {name: {**values, "X-Say": say} for name, values in headers.items()}
    scripted_provider.script(replies(say))
    store, workspace = tmp_path / "store", tmp_path / "ws"
    store.mkdir()
    workspace.mkdir()
    case = {
        "protocol": protocol,
        "provider": scripted_provider.base_url,
        "source": source,
        "say": say,
        "headers": headers,
        "ordinary": ordinary,
        "locked_first": locked_first,
        "store": str(store),
        "workspace": str(workspace),
        **peers,
    }
    env = dict(os.environ)
    env.pop("RIR_URUZ_LOG", None)
    if level != "default":
        env["RIR_URUZ_LOG"] = level
    code = f"import sys, json; sys.path.insert(0, {os.path.dirname(__file__)!r}); "
    code += f"from test_echoed_secrets import run_case; run_case(json.loads({json.dumps(case)!r}))"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=90, env=env)
    assert done.returncode == 0, done.stderr
    places = json.loads(done.stdout.strip().splitlines()[-1])
    places["stderr"] = done.stderr
    warnings = [line for line in done.stderr.splitlines() if "Failed to connect to MCP server — skipping" in line]
    places["warning"] = "\n".join(warnings)
    places["requests"] = "\n".join(r["body"] for r in scripted_provider.requests())
    return places


def forms(secret):
    """The secret as a peer may echo it: as sent, form- or percent-encoded, inside JSON."""
    return {secret, quote_plus(secret), quote(secret, safe=""), json.dumps(secret)[1:-1]}


@pytest.mark.parametrize("level", ["default", "debug"])
@pytest.mark.parametrize("secret", SECRETS)
@pytest.mark.parametrize("source", SOURCES)
def test_a_quoted_secret_reaches_every_place_masked(scripted_provider, peers, tmp_path, source, secret, level):
    value = SECRETS[secret]
    places = observe(scripted_provider, peers, tmp_path, source, BEFORE + value + AFTER, level)
    for place, text in places.items():
        for form in forms(value):
            assert form not in (text or ""), (place, form)
    for place in SOURCES[source][3]:
        assert f"{BEFORE}***{AFTER}" in (places.get(place) or ""), (place, places.get(place))
    if source == "token endpoint" and secret == "client secret":
        # The form the endpoint quotes has the secret masked, its other fields as sent.
        assert "grant_type=client_credentials&client_id=agent&client_secret=***&scope=tools" in places["status"]


@pytest.mark.parametrize("value", [OTHER_KEY, HEADER_TOKEN], ids=["other provider's key", "later server's header"])
def test_a_server_that_fails_first_never_shows_the_secrets_of_those_after_it(scripted_provider, peers, tmp_path, value):
    # The agent holds what its configuration names before it connects any server:
    # the first server's token endpoint quotes the key of a provider that no
    # request has used yet, or the bearer of a server still to connect.
    places = observe(
        scripted_provider, peers, tmp_path, "token endpoint", BEFORE + value + AFTER, "default", locked_first=True
    )
    for place, text in places.items():
        for form in forms(value):
            assert form not in (text or ""), (place, form)
    for place in ("status", "warning"):
        assert f"{BEFORE}***{AFTER}" in (places.get(place) or ""), (place, places.get(place))


@pytest.mark.parametrize("source", SOURCES)
def test_an_ordinary_text_reaches_every_place_unchanged(scripted_provider, peers, tmp_path, source):
    places = observe(scripted_provider, peers, tmp_path, source, BEFORE + ORDINARY + AFTER, "default", ordinary=True)
    for place in SOURCES[source][3]:
        assert BEFORE + ORDINARY + AFTER in (places.get(place) or ""), (place, places.get(place))
    if source == "token endpoint":
        # The exchange masks its own short secret in the form the endpoint quotes.
        for place in ("status", "warning"):
            assert "client_id=agent&client_secret=***&scope=tools" in places[place], (place, places[place])
        for place, text in places.items():
            assert LOCKED_SHORT not in (text or ""), place


# A text cut inside a secret: each source quotes the API key right across the place
# where the text it makes is cut, CUT_INTO bytes of the key before the cut.
CUT_INTO = 12
SDK_SERVER = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "support", "mcp_stdio_server.py"))
# An MCP server over stdio that writes one line to its standard error and one that
# is no message to its output, each as long as the log keeps, before it serves.
NOISY_SERVER = """import runpy, sys
line = "x" * (4096 - {into}) + {key!r}
print(line, file=sys.stderr, flush=True)
print(line, flush=True)
runpy.run_path({server!r}, run_name="__main__")
"""


def provider_block(base_url):
    return f"""default_model = "openai/gpt-4o"
providers {{
  name     = "openai"
  api_key  = "{API_KEY}"
  base_url = "{base_url}"
  models {{
    id = "gpt-4o"
  }}
}}
"""


def padded(bound, before):
    """The text to quote after `before` so that the bound falls CUT_INTO bytes into the key."""
    return "x" * (bound - len(before) - CUT_INTO) + API_KEY + " :end"


def model_error(scripted_provider, peers, tmp_path):
    body = padded(64 * 1024, "")
    scripted_provider.script([{"status": 401, "body": body}] * 8)
    return provider_block(scripted_provider.base_url)


def stream_trailing(scripted_provider, peers, tmp_path):
    # An answer that is no event stream, logged cut to 400 characters.
    scripted_provider.script([{"body": padded(400, "")}, answer("done")] * 2)
    return provider_block(scripted_provider.base_url)


def token_endpoint(scripted_provider, peers, tmp_path):
    # The endpoint's answer past the server's message bound is cut there.
    bound = 4096
    form = f"grant_type=client_credentials&client_id=agent&client_secret={quote_plus(CLIENT_SECRET)}&scope=tools"
    before = json.dumps({"error": "invalid_client", "received": form, "note": ""})[: -len('"}')]
    quoting = f"{peers['token']}/quote?say={quote(padded(bound, before), safe='')}"
    server = f'mcp_servers {{\n  name = "locked"\n  transport = "streamable-http"\n  url = "{peers["body"]}/mcp"\n'
    server += f"  max_message_bytes = {bound}\n{oauth_block(quoting, CLIENT_SECRET)}\n}}\n"
    return provider_block(scripted_provider.base_url) + server


def streamable_refusal(scripted_provider, peers, tmp_path):
    # The server's refusal past its message bound is cut there.
    bound = 4096
    say = padded(bound, 'invalid bearer token in "Authorization: "; ')
    scripted_provider.script(tool_calls("mcp__vault__echo"))
    headers = hcl_map({"X-Refuse": "tools/call", "X-Say": say})
    server = f'mcp_servers {{\n  name = "vault"\n  transport = "streamable-http"\n  url = "{peers["body"]}/mcp"\n'
    server += f"  max_message_bytes = {bound}\n  headers = {headers}\n}}\n"
    return provider_block(scripted_provider.base_url) + server


def stdio_lines(scripted_provider, peers, tmp_path):
    script = tmp_path / "noisy_server.py"
    script.write_text(NOISY_SERVER.format(into=CUT_INTO, key=API_KEY, server=SDK_SERVER))
    server = f'mcp_servers {{\n  name = "noisy"\n  transport = "stdio"\n  command = {json.dumps(sys.executable)}\n'
    server += f"  args = [{json.dumps(str(script))}]\n}}\n"
    return provider_block(scripted_provider.base_url) + server


# source: (the agent's configuration, with the peers scripted; how the run goes;
# the place the cut text reaches and a text of that place it is in).
CUT_SOURCES = {
    "model error, sent": (model_error, "send", "error", "API error"),
    "model error, streamed": (model_error, "stream", "event", "API error"),
    "answer that is no event stream": (stream_trailing, "stream", "stderr", "trailing="),
    "token endpoint": (token_endpoint, "none", "status", "OAuth token exchange failed"),
    "streamable-http refusal": (streamable_refusal, "stream", "event", "MCP server returned HTTP 401"),
    "stdio output that is no message": (stdio_lines, "none", "stderr", "Unknown MCP message: "),
    "stdio standard error": (stdio_lines, "none", "stderr", "MCP server stderr: "),
}


def run_configured(case):
    """The child's part for an agent of a given configuration: runs the case and
    prints the texts of the places as one JSON object."""
    from rir_uruz import Agent

    agent = Agent.create(case["hcl"])
    session = agent.session(case["workspace"], permissive=True, circuit_breaker_threshold=1)
    places = {"status": json.dumps(session.mcp_status(), ensure_ascii=False)}
    if case["run"] == "send":
        try:
            places["result"] = session.send("go").text
        except RuntimeError as error:
            places["error"] = str(error)
    elif case["run"] == "stream":
        events = list(session.stream("go"))
        places["event"] = "\n".join((e.error or "") + (e.tool_output or "") for e in events)
    places["history"] = json.dumps(session.history(), ensure_ascii=False)
    print(json.dumps(places))


def observe_configured(scripted_provider, tmp_path, hcl, run):
    """Runs an agent of `hcl` in a child process, logging at the debug level; the
    texts of every place, "stderr" and "requests" among them."""
    workspace = tmp_path / "ws"
    workspace.mkdir()
    case = {"hcl": hcl, "run": run, "workspace": str(workspace)}
    code = f"import sys, json; sys.path.insert(0, {os.path.dirname(__file__)!r}); "
    code += f"from test_echoed_secrets import run_configured; run_configured(json.loads({json.dumps(case)!r}))"
    env = dict(os.environ, RIR_URUZ_LOG="debug")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=90, env=env)
    assert done.returncode == 0, done.stderr
    places = json.loads(done.stdout.strip().splitlines()[-1])
    places["stderr"] = done.stderr
    places["requests"] = "\n".join(r["body"] for r in scripted_provider.requests())
    return places


@pytest.mark.parametrize("source", CUT_SOURCES)
def test_a_secret_that_a_cut_splits_shows_none_of_its_start(scripted_provider, peers, tmp_path, source):
    configure, run, place, near = CUT_SOURCES[source]
    places = observe_configured(scripted_provider, tmp_path, configure(scripted_provider, peers, tmp_path), run)
    for name, text in places.items():
        assert API_KEY[: CUT_INTO - 4] not in text, (name, text[text.find(API_KEY[:4]) - 80 :][:200])
    # The cut text reached the place: the padding up to the mask, nothing between.
    lines = [line for line in places[place].splitlines() if near in line]
    assert any("x" * 8 + "***" in line for line in lines), (place, [line[-200:] for line in lines])


def test_a_servers_environment_holds_its_credentials_alone(scripted_provider, tmp_path):
    # Names that hold a credential word inside another word ("AUTHOR", "KEYMAP")
    # carry none.
    token = "ghp-Env.token-9c8b7a6d"
    env = {"GIT_AUTHOR_NAME": "Jane Developer", "GIT_AUTHOR_EMAIL": "jane@example.com", "XKB_KEYMAP": "us-intl-alt"}
    env["GITHUB_TOKEN"] = token
    server = f'mcp_servers {{\n  name = "git"\n  transport = "stdio"\n  command = {json.dumps(sys.executable)}\n'
    server += f"  args = [{json.dumps(SDK_SERVER)}]\n  env = {hcl_map(env)}\n}}\n"
    said = f"commit by Jane Developer <jane@example.com> on us-intl-alt with {token}"
    scripted_provider.script([tool_call("mcp__git__echo", {"text": said}, "call-1"), answer("done")])
    places = observe_configured(
        scripted_provider, tmp_path, provider_block(scripted_provider.base_url) + server, "stream"
    )
    # The server's answer, as the tool's output and as the model's provider gets it
    # (the call's own arguments are the model's).
    for place in ("event", "requests"):
        assert "commit by Jane Developer <jane@example.com> on us-intl-alt with ***" in places[place], place
