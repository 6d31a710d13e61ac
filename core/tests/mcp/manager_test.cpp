// The MCP manager and the MCP tools as agent tools: tool names taken apart, results
// turned into text, the adapters' outcomes against the stdlib fixture server, and
// one manager over the reference servers (mcp-server-time, mcp-server-git).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "error.hpp"
#include "mcp/mcp_manager.hpp"
#include "mcp/mcp_servers.hpp"
#include "mcp/tools.hpp"
#include "runtime/runtime.hpp"
#include "tools/temp_dir.hpp"

namespace uruz {
namespace {

using runtime::block_on;
using testing::TempDir;

// The path hangs off URUZ_SOURCE_DIR. Without that variable it is relative to the working
// directory, so the test must then run from the directory that holds tests/support.
std::string fixture_path() {
  const char* root = std::getenv("URUZ_SOURCE_DIR");
  return std::string(root ? root : ".") + "/tests/support/mcp_fixture.py";
}

// Only the name and the transport are filled in. The rest of the config keeps its defaults, and
// callers change env or enabled on the value they get back.
McpServerConfig stdio_server(std::string name, std::string command, std::vector<std::string> args = {}) {
  McpServerConfig config;
  config.name = std::move(name);
  config.transport.value = McpTransportConfig::Stdio{std::move(command), std::move(args)};
  return config;
}

// The tests below rely on the tools of the "outcomes" mode: echo, fail_rpc, fail_flag, empty and
// slow. A FIXTURE_LOG entry in `env` names the file the server logs to.
McpServerConfig fixture_server(std::string name, EnvMap env = {}) {
  auto config = stdio_server(std::move(name), "python3", {fixture_path(), "outcomes"});
  config.env = std::move(env);
  return config;
}

// `script` is a bare file name. It is joined to the interpreter's own scripts directory, so the
// server is found even when that directory is not on PATH.
McpServerConfig reference_server(std::string name, const std::string& script, std::vector<std::string> args = {}) {
  return stdio_server(std::move(name), testing::python_scripts_dir() + "/" + script, std::move(args));
}

// The message of what `task` throws; fails the test when it succeeds.
template <class T>
std::string failure_of(asio::awaitable<T> task) {
  try {
    block_on(std::move(task));
  } catch (const std::exception& error) {
    return error.what();
  }
  // ADD_FAILURE does not end the test. The empty text returned after it makes the caller's
  // comparison fail as well, which shows the message that was expected.
  ADD_FAILURE() << "no failure";
  return "";
}

// A file that cannot be opened reads as an empty text, so a log can be polled before the server
// has created it.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits up to ten seconds for `path` to contain `line`.
bool wait_for_line(const std::filesystem::path& path, const std::string& line) {
  for (int i = 0; i < 200; ++i) {
    // The newline is part of the search, so a line that is still being written does not count yet.
    // A longer line that ends in `line` would match too.
    if (read_file(path).find(line + "\n") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

ToolContent text_item(std::string text) { return ToolContent{ToolContent::Text{std::move(text)}}; }

TEST(McpToolNames, SplitAtTheFirstSeparatorAfterThePrefix) {
  struct Case {
    std::string full;
    std::string server;
    std::string tool;
  };
  // With the prefix "mcp__" taken off, "mcp__a__b__c" leaves "a__b__c", and the first "__" in it
  // divides "a" from "b__c". A tool name may therefore hold the separator while a server name may
  // not. Empty parts pass here; an empty server name is refused later, by connect.
  for (const Case& c : std::vector<Case>{{"mcp__fs__read_file", "fs", "read_file"},
                                         {"mcp__a__b__c", "a", "b__c"},
                                         {"mcp____tool", "", "tool"},
                                         {"mcp__srv__", "srv", ""}}) {
    auto [server, tool] = McpManager::parse_tool_name(c.full);
    EXPECT_EQ(server, c.server) << c.full;
    EXPECT_EQ(tool, c.tool) << c.full;
  }
  struct Bad {
    std::string full;
    std::string error;
  };
  // The two messages tell two failures apart. "mcp__fs" has the prefix but no second separator,
  // while the other three lack the exact prefix, which is matched by case.
  for (const Bad& c : std::vector<Bad>{{"mcp__fs", "Invalid MCP tool name format: mcp__fs"},
                                       {"mcp_fs__read", "Invalid MCP tool name: mcp_fs__read"},
                                       {"mcp_", "Invalid MCP tool name: mcp_"},
                                       {"MCP__fs__read", "Invalid MCP tool name: MCP__fs__read"}}) {
    try {
      McpManager::parse_tool_name(c.full);
      ADD_FAILURE() << c.full << " was accepted";
    } catch (const Error& error) {
      EXPECT_EQ(error.message(), c.error);
    }
  }
}

TEST(McpToolResults, BecomeOneTextWithoutTrailingSpace) {
  // Only the media type of an image reaches the text; its data is dropped.
  auto image = ToolContent{ToolContent::Image{"aGk=", "image/png"}};
  // The text field is left unset here although the last field holds data, so the result falls back
  // on the URI. In the next value the text is set and stands in for the URI.
  auto bare_resource = ToolContent{ToolContent::Resource{ResourceContent{"file:///a.txt", "text/plain", {}, "eA=="}}};
  auto text_resource = ToolContent{ToolContent::Resource{ResourceContent{"file:///b.txt", {}, "inside", {}}}};
  struct Case {
    const char* what;
    std::vector<ToolContent> content;
    std::string text;
  };
  // The trailing-space case shows that the joined text is trimmed at its end. Trimming each item
  // alone would give "body" and "", and joining those would leave "body\n". The ideographic space
  // U+3000 must count as white space too, so a trim that knows ASCII alone would fail.
  for (const Case& c : std::vector<Case>{
           {"two texts", {text_item("one"), text_item("two")}, "one\ntwo"},
           {"an image", {image}, "[Image: image/png]"},
           {"a resource without text", {bare_resource}, "[Resource: file:///a.txt]"},
           {"a resource with text", {text_resource, text_item("after")}, "inside\nafter"},
           {"trailing spaces and blank lines", {text_item("body  \t\n\n"), text_item("\n \u3000")}, "body"},
           {"nothing", {}, ""},
       }) {
    CallToolResult result{c.content, false};
    EXPECT_EQ(tool_result_to_string(result), c.text) << c.what;
    // The error flag leaves the text unchanged, so a caller that needs to know about the failure
    // has to look at the flag itself.
    result.is_error = true;
    EXPECT_EQ(tool_result_to_string(result), c.text) << c.what;
  }
}

TEST(McpTools, AreNamedAfterServerAndToolAndOfferTheServersSchema) {
  // No server is registered or connected here: the adapters are built from the given tool records
  // alone, and the manager matters once a tool is executed.
  auto manager = std::make_shared<McpManager>();
  Json schema = {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}};
  // The three records differ in what they lack. A missing description becomes "MCP tool" while an
  // empty one stays empty, and a schema that is not an object is replaced. The name "a__b" still
  // splits back rightly, since "mcp__fs__a__b" is cut at the first separator after the prefix.
  auto tools = create_mcp_tools("fs",
                                {McpTool{"read_file", std::nullopt, schema}, McpTool{"a__b", "", Json::object()},
                                 McpTool{"odd", "Odd schema", Json("not a schema")}},
                                manager);
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0]->name(), "mcp__fs__read_file");
  EXPECT_EQ(tools[0]->description(), "MCP tool");
  EXPECT_EQ(tools[0]->parameters(), schema);
  EXPECT_EQ(tools[1]->name(), "mcp__fs__a__b");
  EXPECT_EQ(tools[1]->description(), "");
  EXPECT_EQ(tools[2]->description(), "Odd schema");
  // A provider refuses the whole request over a schema that is not an object.
  EXPECT_EQ(tools[2]->parameters(), (Json{{"type", "object"}, {"properties", Json::object()}}));
  EXPECT_TRUE(create_mcp_tools("fs", {}, manager).empty());
}

TEST(McpTools, TurnEveryOutcomeOfACallIntoAToolOutput) {
  auto manager = std::make_shared<McpManager>();
  // The order matters: connect looks the server up by its registered name, and the tool list is
  // there only once the connection stands.
  block_on(manager->register_server(fixture_server("fx")));
  block_on(manager->connect("fx"));
  auto tools = create_mcp_tools("fx", block_on(manager->get_server_tools("fx")), manager);
  // Throwing for an unknown name ends the test with that name in the message, where a null pointer
  // would be dereferenced by the caller.
  auto by_name = [&](const std::string& name) {
    for (const auto& tool : tools)
      if (tool->name() == "mcp__fx__" + name) return tool;
    throw std::runtime_error("no tool " + name);
  };
  struct Case {
    std::string tool;
    Json args;
    std::string content;
    bool success;
  };
  // A call can fail in two ways. For fail_rpc the server answers with a protocol error, which the
  // adapter turns into a text with its own prefix. For fail_flag it returns an ordinary result
  // marked as an error, whose text is passed on as it is. In both cases success is false, whereas
  // an empty text alone is no failure.
  for (const Case& c : std::vector<Case>{
           {"echo", Json{{"a", 1}}, R"({"a":1})", true},
           // Arguments that are not an object reach the server as they are.
           {"echo", Json::array({1, 2}), "[1,2]", true},
           {"echo", Json("text"), R"("text")", true},
           {"echo", Json(nullptr), "null", true},
           {"fail_rpc", Json::object(), "MCP tool error: MCP call_tool error: tool exploded (-32000)", false},
           {"fail_flag", Json::object(), "bad input", false},
           {"empty", Json::object(), "", true},
       }) {
    ToolOutput output = block_on(by_name(c.tool)->execute(c.args, ToolContext("/")));
    EXPECT_EQ(output.content, c.content) << c.tool << " " << c.args.dump();
    EXPECT_EQ(output.success, c.success) << c.tool << " " << c.args.dump();
  }
  // The adapters outlive the connection. Executing one afterwards gives a failed output instead of
  // an exception, so an agent can go on with its turn.
  block_on(manager->disconnect("fx"));
  ToolOutput gone = block_on(by_name("echo")->execute(Json::object(), ToolContext("/")));
  EXPECT_EQ(gone.content, "MCP tool error: MCP server not connected: fx");
  EXPECT_FALSE(gone.success);
}

TEST(McpManagerNames, RefusesServerNamesItsToolNamesCannotBeSplitBackInto) {
  auto manager = std::make_shared<McpManager>();
  // Each of these names would be lost when a tool name is split. "my__srv" would come back as the
  // server "my". "srv_" with a tool "x" makes "mcp__srv___x", which splits into "srv" and "_x".
  for (std::string name : {"", "my__srv", "srv_"}) {
    // Registering such a name succeeds. The refusal comes from connect, which also records it, so
    // the server shows up in the status with its error.
    block_on(manager->register_server(fixture_server(name)));
    const std::string expected =
        "Invalid MCP server name '" + name + "': it must not be empty, contain '__' or end in '_'";
    EXPECT_EQ(failure_of(manager->connect(name)), expected);
    auto status = block_on(manager->get_status());
    ASSERT_EQ(status.count(name), 1u) << name;
    EXPECT_FALSE(status[name].connected);
    EXPECT_EQ(status[name].error, expected);
  }
  EXPECT_TRUE(block_on(manager->get_all_tools()).empty());
  // Names that merely hold single underscores are fine.
  block_on(manager->register_server(fixture_server("my_srv")));
  block_on(manager->connect("my_srv"));
  EXPECT_EQ(block_on(manager->get_server_tools("my_srv")).size(), 5u);
}

// The steps must keep this order: a call is running on the first client, the same name is
// connected again, and only then is the call allowed to end. Two log files keep the lines of the
// two servers apart.
TEST(McpManagerReconnect, ClosesTheReplacedClientOnceItsRunningCallEnds) {
  TempDir dir;
  const auto log = dir.path() / "fixture.log";
  auto manager = std::make_shared<McpManager>();
  block_on(manager->register_server(fixture_server("fx", {{"FIXTURE_LOG", log.string()}})));
  block_on(manager->connect("fx"));
  const auto gate = dir.path() / "gate";
  // The call is started on the runtime's executor and watched through a future. Waiting for it
  // with block_on would hold this thread, which has to create the gate file that lets the slow
  // tool finish.
  auto call = asio::co_spawn(runtime::Runtime::get().task_executor(),
                             manager->call_tool("mcp__fx__slow", Json{{"gate", gate.string()}}), asio::use_future);
  // Until the server has logged the start, the call may not have reached the first client, and a
  // reconnect could overtake it. The test would then prove nothing, so it stops here.
  ASSERT_TRUE(wait_for_line(log, "slow started"));

  // The new connection logs to another file: the first one's lines are the old server's.
  block_on(manager->register_server(fixture_server("fx", {{"FIXTURE_LOG", (dir.path() / "second.log").string()}})));
  block_on(manager->connect("fx"));
  // The reconnect did not wait for the call, which still runs on the old client.
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // No "input ended" line yet: the old server's input stays open while its call is running.
  EXPECT_EQ(read_file(log), "slow started\n");
  // The slow tool waits for this file. The temporary stream is closed at the end of the statement,
  // so the file is complete from then on.
  std::ofstream(gate).put('\n');
  // get() hands over the result or rethrows what the call threw, so a call broken by the reconnect
  // would fail the test here.
  EXPECT_EQ(testing::first_text(call.get()), "slept");
  // Released by the call, the old client is closed: its server sees its input end
  // (a client released without a close would have its server killed instead).
  EXPECT_TRUE(wait_for_line(log, "input ended")) << read_file(log);
  auto status = block_on(manager->get_status());
  EXPECT_TRUE(status["fx"].connected);
  EXPECT_EQ(testing::first_text(block_on(manager->call_tool("mcp__fx__echo", Json{{"n", 2}}))), R"({"n":2})");
}

// A fresh git repository in a directory of its own.
struct Repo {
  // The directory exists by the time this body runs, because members are initialised first. The
  // quotes keep a path with spaces in one piece for the shell.
  Repo() { EXPECT_EQ(std::system(("git init -q '" + dir.path().string() + "'").c_str()), 0); }
  TempDir dir;
};

// This is one long sequence over a single manager, since starting the reference servers is slow.
// Later steps lean on the state that earlier ones leave behind, so a new step has to fit the
// registrations and connections at its place.
TEST(McpManagerReferenceServers, ConnectsReportsCallsAndDisconnects) {
  Repo repo;
  auto manager = std::make_shared<McpManager>();
  // A name that was never registered fails without leaving a trace in the status, unlike a
  // registered server, whose failed connect is recorded.
  EXPECT_EQ(failure_of(manager->connect("time")), "MCP server not found: time");
  EXPECT_TRUE(block_on(manager->get_status()).empty());

  block_on(manager->register_server(reference_server("time", "mcp-server-time")));
  block_on(
      manager->register_server(reference_server("git", "mcp-server-git", {"--repository", repo.dir.path().string()})));
  auto off = reference_server("off", "mcp-server-time");
  off.enabled = false;
  block_on(manager->register_server(off));
  block_on(manager->connect("time"));
  block_on(manager->connect("git"));
  EXPECT_EQ(failure_of(manager->connect("off")), "MCP server is disabled: off");

  auto all = block_on(manager->get_all_tools());
  // The test asks for certain tools by name and not for a number, as the full set depends on the
  // installed servers.
  auto has = [&](const std::string& server, const std::string& tool) {
    for (const auto& [s, t] : all)
      if (s == server && t.name == tool) return true;
    return false;
  };
  EXPECT_TRUE(has("time", "get_current_time"));
  EXPECT_TRUE(has("time", "convert_time"));
  EXPECT_TRUE(has("git", "git_status"));
  auto status = block_on(manager->get_status());
  // The status covers registered servers, connected or not, so the disabled one is counted as
  // well.
  ASSERT_EQ(status.size(), 3u);
  EXPECT_TRUE(status["time"].connected);
  EXPECT_EQ(status["time"].tool_count, block_on(manager->get_server_tools("time")).size());
  EXPECT_FALSE(status["time"].error);
  EXPECT_TRUE(status["git"].connected);
  EXPECT_GT(status["git"].tool_count, 0u);
  EXPECT_FALSE(status["off"].connected);
  EXPECT_FALSE(status["off"].enabled);
  EXPECT_EQ(status["off"].tool_count, 0u);
  EXPECT_EQ(status["off"].error, "MCP server is disabled: off");

  // A reconnect that fails keeps the old client, which goes on answering.
  block_on(manager->register_server(stdio_server("time", "/nonexistent/mcp-server")));
  EXPECT_EQ(failure_of(manager->connect("time")), "Failed to spawn MCP server: /nonexistent/mcp-server []");
  status = block_on(manager->get_status());
  // Being connected and having an error go together here: the error tells how the last connect
  // attempt ended, not whether the client works.
  EXPECT_TRUE(status["time"].connected);
  // Only the outermost message is kept, not the system's error under it.
  EXPECT_EQ(status["time"].error, "Failed to spawn MCP server: /nonexistent/mcp-server []");
  auto now = block_on(manager->call_tool("mcp__time__get_current_time", Json{{"timezone", "UTC"}}));
  EXPECT_FALSE(now.is_error);
  EXPECT_EQ(Json::parse(tool_result_to_string(now))["timezone"], "UTC");

  auto git_status = block_on(manager->call_tool("mcp__git__git_status", Json{{"repo_path", repo.dir.path().string()}}));
  EXPECT_FALSE(git_status.is_error);
  EXPECT_NE(tool_result_to_string(git_status).find("No commits yet"), std::string::npos);

  block_on(manager->disconnect("git"));
  // Disconnecting twice, or under an unknown name, must do nothing: an exception would pass
  // through block_on and end the test.
  block_on(manager->disconnect("git"));
  block_on(manager->disconnect("never"));
  status = block_on(manager->get_status());
  // The server stays registered after a disconnect, so its entry remains, with no tools. Listing
  // its tools then gives an empty list, while calling one fails.
  EXPECT_FALSE(status["git"].connected);
  EXPECT_EQ(status["git"].tool_count, 0u);
  EXPECT_EQ(failure_of(manager->call_tool("mcp__git__git_status", Json{{"repo_path", repo.dir.path().string()}})),
            "MCP server not connected: git");
  EXPECT_TRUE(block_on(manager->get_server_tools("git")).empty());
  // A successful connect clears the recorded error.
  block_on(manager->register_server(reference_server("time", "mcp-server-time")));
  block_on(manager->connect("time"));
  EXPECT_FALSE(block_on(manager->get_status())["time"].error);
  block_on(manager->disconnect("time"));
}

}  // namespace
}  // namespace uruz
