/*
 * Runs `StdioTransport` against real child processes, mostly a fixture server whose mode picks one
 * behaviour, such as staying silent or exiting during a call. `send` makes one request and waits;
 * `start` puts a request on the runtime so that several overlap. Errors are compared word for
 * word, because the message tells a time-out, an exited server and a closed transport apart. Tests
 * end with `close`, except where releasing the transport or a failed spawn is the subject.
 */
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "error.hpp"
#include "log.hpp"
#include "mcp/mcp_servers.hpp"
#include "mcp/protocol/records.hpp"
#include "mcp/transport/stdio.hpp"
#include "runtime/runtime.hpp"

namespace uruz {
namespace {

using testing::start_fixture;
using Clock = std::chrono::steady_clock;

JsonRpcRequest initialize_request(uint64_t id) {
  return JsonRpcRequest(id, "initialize", to_json(InitializeParams{"2024-11-05", {}, {"test", "1"}}));
}

JsonRpcRequest call(uint64_t id, const std::string& tool, Json arguments = Json::object()) {
  return JsonRpcRequest(id, "tools/call", to_json(CallToolParams{tool, std::move(arguments)}));
}

using testing::error_of;

JsonRpcResponse send(StdioTransport& transport, JsonRpcRequest request) {
  return runtime::block_on(transport.request(std::move(request)));
}

// A reply without a result gives a text of its own, so the comparison fails plainly instead of
// dereferencing an empty optional.
std::string result_text(const JsonRpcResponse& response) {
  if (!response.result) return "no result";
  return (*response.result)["content"][0]["text"].get<std::string>();
}

// Returns at once; `get` on the future waits for the answer or throws the request's error. The
// transport is passed by reference and must outlive the call.
std::future<JsonRpcResponse> start(StdioTransport& transport, JsonRpcRequest request) {
  return asio::co_spawn(runtime::Runtime::get().task_executor(), transport.request(std::move(request)),
                        asio::use_future);
}

TEST(StdioTransport, MatchesOverlappingRequestsByIdWhateverTheOrderOfAnswers) {
  auto transport = start_fixture("out_of_order");
  // Both calls are started before either is waited for. The answer's text carries the id, so a
  // swapped pair would show up.
  auto first = start(*transport, call(3, "pair"));
  auto second = start(*transport, call(4, "pair"));
  EXPECT_EQ(result_text(first.get()), "answer 3");
  EXPECT_EQ(result_text(second.get()), "answer 4");
  runtime::block_on(transport->close());
}

TEST(StdioTransport, ARequestNobodyAnswersTimesOut) {
  auto transport = start_fixture("silent", 2);
  const auto begin = Clock::now();
  EXPECT_EQ(error_of([&] { send(*transport, call(1, "echo")); }), "MCP request timed out after 2s");
  EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(1900));
  // A time-out of 0 lets no request wait for its answer.
  auto impatient = start_fixture("echo", 0);
  EXPECT_EQ(error_of([&] { send(*impatient, call(1, "echo")); }), "MCP request timed out after 0s");
  // A time-out ends the request, not the connection.
  EXPECT_TRUE(transport->is_connected());
  runtime::block_on(transport->close());
  runtime::block_on(impatient->close());
}

TEST(StdioTransport, AServerThatExitsFailsEveryRequestAtOnce) {
  // The time-out is 60 s and the failure must come within 30, so it cannot be the time-out that
  // ends the call.
  auto transport = start_fixture("exit_mid_call", 60);
  EXPECT_TRUE(transport->is_connected());
  const auto begin = Clock::now();
  EXPECT_EQ(error_of([&] { send(*transport, call(1, "echo")); }), "MCP server process exited (exit code 3)");
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(30));
  EXPECT_FALSE(transport->is_connected());
  EXPECT_EQ(transport->exit_status(), "exit code 3");
  // Once the exit is known, new requests and notifications are refused with the same reason.
  EXPECT_EQ(error_of([&] { send(*transport, call(2, "echo")); }), "MCP server process exited (exit code 3)");
  EXPECT_EQ(error_of([&] { runtime::block_on(transport->notify(JsonRpcNotification("n"))); }),
            "MCP server process exited (exit code 3)");
  runtime::block_on(transport->close());
}

TEST(StdioTransport, LinesThatAreNotMessagesAreLoggedAndSkipped) {
  log::LogCapture capture;
  auto transport = start_fixture("bad_utf8");
  EXPECT_EQ(result_text(send(*transport, call(1, "echo", Json{{"k", "v"}}))), R"({"k":"v"})");
  EXPECT_EQ(result_text(send(*transport, call(2, "echo", Json{{"k", 2}}))), R"({"k":2})");
  // Each `\xEF\xBF\xBD` is the UTF-8 form of U+FFFD, the replacement character: invalid bytes are
  // replaced before the line is logged.
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Unknown MCP message: \xEF\xBF\xBD\xEF\xBF\xBD not utf-8"));
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Unknown MCP message: this is not json"));
  runtime::block_on(transport->close());
}

TEST(StdioTransport, AnswersTheServersRequestsAndNeverTakesThemForResponses) {
  auto transport = start_fixture("ping_collide");
  // The server's ping carries the id of the call it has not answered yet.
  JsonRpcResponse response = send(*transport, call(5, "echo"));
  EXPECT_EQ(response.id, 5u);
  // The reply's text lists what the client wrote back to the server: an empty result for the ping,
  // under the shared id 5, and an error for a method the client does not offer. That request's id
  // is a string and comes back as one.
  Json answers = Json::parse(result_text(response));
  EXPECT_EQ(answers[0], (Json{{"jsonrpc", "2.0"}, {"id", 5}, {"result", Json::object()}}));
  EXPECT_EQ(
      answers[1],
      (Json{{"jsonrpc", "2.0"}, {"id", "other"}, {"error", {{"code", -32601}, {"message", "Method not found"}}}}));
  runtime::block_on(transport->close());
}

TEST(StdioTransport, NotificationsPastAFullUntakenQueueAreDroppedAndReadingGoesOn) {
  auto transport = start_fixture("notify_200");
  JsonRpcResponse response = send(*transport, initialize_request(1));
  ASSERT_TRUE(response.result);
  EXPECT_EQ((*response.result)["serverInfo"]["name"], "fixture");
  // Taken only after the response has arrived, so the queue filled with nobody emptying it. It
  // keeps the earliest 100, numbers 0 to 99, and drops what comes later.
  auto stream = transport->notifications();
  std::vector<Json> data;
  while (auto item = stream.try_recv()) data.push_back(std::get<McpNotification::Log>(item->value).data);
  ASSERT_EQ(data.size(), 100u);
  EXPECT_EQ(data.front(), 0);
  EXPECT_EQ(data.back(), 99);
  // The stream is handed out once; a second one ends at once instead of waiting.
  auto second = transport->notifications();
  EXPECT_FALSE(runtime::block_on(second.recv()));
  runtime::block_on(transport->close());
}

TEST(StdioTransport, MuchStandardErrorNeverStallsTheServer) {
  log::LogCapture capture;
  // Standard error has to be read all the while: a full pipe would block the server in its write,
  // and no reply would follow. What is read goes to the debug log.
  auto transport = start_fixture("stderr_1mib");
  EXPECT_EQ(result_text(send(*transport, call(1, "echo", Json{{"n", 1}}))), R"({"n":1})");
  EXPECT_EQ(result_text(send(*transport, call(2, "echo", Json{{"n", 2}}))), R"({"n":2})");
  runtime::block_on(transport->close());
  EXPECT_TRUE(capture.contains(log::Level::Debug, "MCP server stderr: stderr line 511 yyy"));
}

TEST(StdioTransport, OneDeadlineCoversQueueingAndWaitingWhenTheServerStopsReading) {
  // The server reads nothing, not even the handshake: how soon it starts up makes
  // no difference.
  auto transport = start_fixture("no_stdin", 2);
  // More and longer lines than the pipe and the line queue hold together.
  const Json big{{"text", std::string(size_t{64} * 1024, 'x')}};
  std::vector<std::future<JsonRpcResponse>> calls;
  const auto begin = Clock::now();
  // Ids 2 to 111 make 110 calls of over 64 KiB, about 7 MB in all. Whether a call is stuck in the
  // queue or waiting for its answer, its 2 s run from its own start. One after another they would
  // need 220 s; the bound of 20 s shows that they run out together.
  for (uint64_t id = 2; id < 112; ++id) calls.push_back(start(*transport, call(id, "echo", big)));
  for (auto& c : calls) EXPECT_EQ(error_of([&] { c.get(); }), "MCP request timed out after 2s");
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(20));
  runtime::block_on(transport->close());
}

TEST(StdioTransport, TheServerGetsOnlyThePlainHostVariablesAndItsOwn) {
  ::setenv("URUZ_TEST_CREDENTIAL", "s3cret", 1);
  ::setenv("LC_URUZ_TEST", "kept", 1);
  // The child takes its environment when it is spawned, so the host variables are set before this
  // line. The configured `LANG` must win over the host's.
  auto transport = start_fixture("echo", 30, {}, EnvMap{{"LANG", "C.configured"}, {"MCP_EXTRA", "1"}});
  Json env = Json::parse(result_text(send(*transport, call(1, "env"))));
  ::unsetenv("URUZ_TEST_CREDENTIAL");
  ::unsetenv("LC_URUZ_TEST");
  EXPECT_FALSE(env.contains("URUZ_TEST_CREDENTIAL"));
  EXPECT_EQ(env.value("HOME", ""), std::string(::getenv("HOME")));
  EXPECT_TRUE(env.contains("PATH"));
  EXPECT_EQ(env.value("LC_URUZ_TEST", ""), "kept");
  EXPECT_EQ(env.value("LANG", ""), "C.configured");
  EXPECT_EQ(env.value("MCP_EXTRA", ""), "1");
  runtime::block_on(transport->close());
}

TEST(StdioTransport, CloseLeavesNoProcessOfTheServersGroup) {
  struct Case {
    std::string mode;
    std::string status;  // how the server ended
    bool handshake;      // answered first: the server is surely set up when closed
  };
  // The cases cover three ways to end under `close`: by itself once its input closes, by SIGTERM
  // (15), and by SIGKILL (9).
  for (const auto& c : std::vector<Case>{
           {"grandchild", "exit code 0", true}, {"no_stdin", "signal 15", false}, {"stubborn", "signal 9", true}}) {
    auto transport = start_fixture(c.mode);
    if (c.handshake) {
      ASSERT_TRUE(send(*transport, initialize_request(1)).result) << c.mode;
      runtime::block_on(transport->notify(JsonRpcNotification("notifications/initialized")));
    }
    // The pid doubles as the id of the process group. The check after `close` covers the whole
    // group, so a surviving grandchild would be found.
    const pid_t group = transport->pid();
    runtime::block_on(transport->close());
    EXPECT_FALSE(transport->is_connected());
    EXPECT_EQ(transport->exit_status(), c.status) << c.mode;
    EXPECT_TRUE(testing::group_gone(group)) << c.mode;
    // After `close` the message is this one, not the exit status reported when a server ends by
    // itself.
    EXPECT_EQ(error_of([&] { send(*transport, call(2, "echo")); }), "Transport not connected");
    EXPECT_EQ(error_of([&] { runtime::block_on(transport->notify(JsonRpcNotification("n"))); }),
              "Transport not connected");
    runtime::block_on(transport->close());
  }
}

TEST(StdioTransport, AReleasedTransportKillsItsServer) {
  // Declared outside the block because the transport's release at the block's end, without
  // `close`, is what must end the group.
  pid_t group = 0;
  {
    auto transport = start_fixture("grandchild");
    ASSERT_TRUE(send(*transport, initialize_request(1)).result);
    group = transport->pid();
  }
  EXPECT_TRUE(testing::group_gone(group));
}

TEST(StdioTransport, WritingToAServerThatClosedItsInputFailsTheRequestNotTheHost) {
  log::LogCapture capture;
  auto transport = start_fixture("close_stdin", 2);
  // The server says when its input is closed; how soon that is does not matter.
  auto notifications = transport->notifications();
  ASSERT_TRUE(runtime::block_on(notifications.recv()));
  // The line meets a broken pipe (an error, not a signal that ends the host).
  runtime::block_on(transport->notify(JsonRpcNotification("notifications/initialized")));
  // `notify` can return before the line is written, so the failed write is awaited in the log, for
  // up to 60 s.
  const auto limit = Clock::now() + std::chrono::seconds(60);
  while (!capture.contains(log::Level::Error, "Failed to write to MCP stdin: ") && Clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to write to MCP stdin: "));
  // With the input known to be broken, a request fails on sending rather than by its 2 s time-out.
  EXPECT_EQ(error_of([&] { send(*transport, call(2, "echo")); }), "Failed to send request");
  EXPECT_EQ(error_of([&] { runtime::block_on(transport->notify(JsonRpcNotification("n"))); }),
            "Failed to send notification");
  runtime::block_on(transport->close());
}

TEST(StdioTransport, ACommandThatCannotStartNamesItselfAndItsArguments) {
  try {
    runtime::block_on(StdioTransport::spawn_with_timeout("nosuch", {"a", "b"}, {}, 60));
    ADD_FAILURE() << "the spawn succeeded";
  } catch (const Error& error) {
    // `what()` gives the command with its arguments quoted; `long_text()` adds the system's
    // reason.
    EXPECT_STREQ(error.what(), R"(Failed to spawn MCP server: nosuch ["a", "b"])");
    EXPECT_EQ(error.long_text(), R"(Failed to spawn MCP server: nosuch ["a", "b"]: No such file or directory)");
  }
}

}  // namespace
}  // namespace uruz
