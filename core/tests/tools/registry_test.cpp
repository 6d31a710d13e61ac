/*
 * Exercises a tool registry with fake tools: who may take a name, in what order definitions are
 * listed, how tools are removed, and how a call's outcome becomes a result. Most calls go through
 * a helper that blocks until the asynchronous execution ends. Built-in tools are registered by a
 * separate method, which reserves their names against later ordinary registrations.
 */
#include "tools/registry.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_tool.hpp"
#include "llm/message.hpp"
#include "log.hpp"
#include "telemetry/span.hpp"
#include "temp_dir.hpp"

namespace uruz {
namespace {

using testing::answering;

std::vector<std::string> definition_names(const ToolRegistry& registry) {
  std::vector<std::string> out;
  for (const auto& d : registry.definitions()) out.push_back(d.name);
  return out;
}

ToolResult run(const ToolRegistry& registry, std::string name, Json args = Json::object()) {
  // Blocks until the call is done, so the local name outlives its use. An error thrown by the tool
  // comes out of here.
  return runtime::block_on(registry.execute_with_context(name, std::move(args), registry.context()));
}

TEST(ToolRegistry, RefusesToShadowABuiltinAndKeepsIt) {
  ToolRegistry registry("/tmp");
  registry.register_builtin(answering("read", "builtin read"));
  // Capturing has to begin before the refused registration, which reports itself only by a log
  // line and does not throw.
  log::LogCapture logs;
  registry.register_tool(answering("read", "mcp read"));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Rejected registration of tool 'read': cannot shadow builtin"));
  EXPECT_EQ(run(registry, "read").output, "builtin read");
  EXPECT_EQ(definition_names(registry), std::vector<std::string>{"read"});
}

// A second tool with the same name replaces the first but keeps its position, so zeta stays ahead
// of alpha though it was registered again last.
TEST(ToolRegistry, ReRegistrationKeepsTheSecondInTheFirstPlace) {
  ToolRegistry registry("/tmp");
  registry.register_tool(answering("zeta", "first"));
  registry.register_tool(answering("alpha", "alpha"));
  registry.register_tool(answering("zeta", "second", true, "second description"));
  EXPECT_EQ(run(registry, "zeta").output, "second");
  auto defs = registry.definitions();
  ASSERT_EQ(defs.size(), 2u);
  // Registration order, not name order.
  EXPECT_EQ(defs[0].name, "zeta");
  EXPECT_EQ(defs[0].description, "second description");
  EXPECT_EQ(defs[0].parameters, (Json{{"type", "object"}, {"title", "zeta"}}));
  EXPECT_EQ(defs[1].name, "alpha");
}

TEST(ToolRegistry, UnregisterByPrefixRemovesExactlyThatServersTools) {
  ToolRegistry registry("/tmp");
  for (std::string name : {"mcp__git__status", "mcp__time__now", "mcp__git__log", "mcp__gitlab__issues"})
    registry.register_tool(answering(name, name));
  registry.register_builtin(answering("bash", "bash"));
  // The closing underscores matter: "mcp__gitlab__issues" does not begin with "mcp__git__" and so
  // survives. The remaining tools keep their order.
  registry.unregister_by_prefix("mcp__git__");
  EXPECT_EQ(definition_names(registry), (std::vector<std::string>{"mcp__time__now", "mcp__gitlab__issues", "bash"}));
  EXPECT_EQ(registry.get("mcp__git__log"), nullptr);

  // The empty prefix removes every tool, yet built-in names stay reserved.
  registry.unregister_by_prefix("");
  EXPECT_TRUE(registry.definitions().empty());
  // The built-in bash is gone by now, but its name is still refused to an ordinary tool, so the
  // lookup finds nothing.
  registry.register_tool(answering("bash", "impostor"));
  EXPECT_EQ(registry.get("bash"), nullptr);
}

TEST(ToolRegistry, UnknownToolGivesExitCodeOneAndIsRecorded) {
  ToolRegistry registry("/tmp");
  // The span is created with the two fields that the registry is expected to fill in, and is held
  // here so that it can be read after the scope has closed.
  auto span = std::make_shared<telemetry::Span>(
      "tool", std::vector<std::string>{std::string(telemetry::kToolExitCode), std::string(telemetry::kToolSuccess)});
  ToolResult result;
  {
    telemetry::SpanScope scope(span);
    // Run on this thread so the scope's span is the caller's.
    asio::io_context io;
    auto future =
        asio::co_spawn(io, registry.execute_with_context("nope", Json::object(), registry.context()), asio::use_future);
    // Runs the coroutine to its end on this thread. Asking the future first would wait forever, as
    // nothing else drives the context.
    io.run();
    result = future.get();
  }
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.output, "Unknown tool: nope");
  EXPECT_EQ(result.name, "nope");
  EXPECT_FALSE(result.metadata);
  EXPECT_EQ(span->value(telemetry::kToolExitCode), Json(1));
  EXPECT_EQ(span->value(telemetry::kToolSuccess), Json(false));
}

TEST(ToolRegistry, ResultsCarryTheToolsOutcome) {
  ToolRegistry registry("/tmp");
  // A tool that reports failure still gives an ordinary result, with exit code 1 and its own text;
  // only a thrown error leaves the call as an exception.
  registry.register_tool(answering("fails", "it broke", false));
  registry.register_tool(std::make_shared<testing::FakeTool>("rich", [](const Json& args, const ToolContext&) {
    // Echoing the arguments into the metadata shows that they reach the tool unchanged and that
    // metadata reaches the result.
    auto out = ToolOutput::ok("done").with_metadata(Json{{"echo", args}});
    out.images.push_back(Attachment{"\x89PNG", "image/png"});
    return out;
  }));
  registry.register_tool(std::make_shared<testing::FakeTool>(
      "throws", [](const Json&, const ToolContext&) -> ToolOutput { throw Error("shell could not start"); }));

  ToolResult failed = run(registry, "fails");
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.output, "it broke");

  ToolResult rich = run(registry, "rich", Json{{"x", 1}});
  EXPECT_EQ(rich.exit_code, 0);
  EXPECT_EQ(rich.metadata, (Json{{"echo", {{"x", 1}}}}));
  ASSERT_EQ(rich.images.size(), 1u);
  EXPECT_EQ(rich.images[0].media_type, "image/png");

  try {
    run(registry, "throws");
    // Reached only if nothing was thrown; without it a swallowed error would pass.
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "shell could not start");
  }
}

TEST(ToolRegistry, DefaultContextIsTheCanonicalWorkspaceAlone) {
  testing::TempDir dir;
  // Builds the directory path with a "." component and a trailing slash, so the comparison below
  // holds only if the registry normalizes its workspace.
  ToolRegistry registry(dir.path() / "." / "");
  ToolContext context = registry.context();
  EXPECT_EQ(context.workspace, dir.path());
  // The default context carries no session, event channels or authorizer; a caller that needs them
  // has to set them itself.
  EXPECT_FALSE(context.session_id);
  EXPECT_FALSE(context.agent_event_tx);
  EXPECT_FALSE(context.stream_tx);
  EXPECT_FALSE(context.inner_call_authorizer);
}

}  // namespace
}  // namespace uruz
