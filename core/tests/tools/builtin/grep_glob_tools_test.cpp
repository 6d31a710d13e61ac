/*
 * Runs the grep and glob tools on small temporary trees and mostly compares the complete text they
 * return. Tables pair raw JSON arguments with the expected output, which pins down both how
 * arguments are read and how results are laid out. One test instead starts a search on the
 * runtime's executor, cancels it, and watches through Linux's /proc whether the file is still open
 * and how much the process has read.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/runtime.hpp"
#include "tools/builtin/glob.hpp"
#include "tools/builtin/grep.hpp"
#include "tools/temp_tree.hpp"
#include "tools/tool_context.hpp"

namespace uruz {
namespace {

using testing::TempTree;

// Arguments come as JSON text so that a case can hold values of the wrong type. The tool's
// coroutine is run to its end before the output is returned.
ToolOutput run(Tool& tool, const TempTree& tree, const std::string& args) {
  return runtime::block_on(tool.execute(Json::parse(args), ToolContext(tree.root())));
}

TEST(GrepTool, DescribesItselfAndItsArguments) {
  GrepTool tool;
  EXPECT_EQ(tool.name(), "grep");
  EXPECT_EQ(tool.description(),
            "Search file contents with a regular expression. Returns matching lines with file paths and line numbers.");
  const Json schema = tool.parameters();
  EXPECT_EQ(schema["type"], "object");
  EXPECT_EQ(schema["additionalProperties"], false);
  EXPECT_EQ(schema["required"], Json::array({"pattern"}));
  std::vector<std::string> names;
  for (const auto& [name, property] : schema["properties"].items()) {
    names.push_back(name);
    EXPECT_EQ(property.size(), 2u) << name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"-i", "context", "glob", "path", "pattern"}));
  EXPECT_EQ(schema["properties"]["context"]["type"], "integer");
  EXPECT_EQ(schema["properties"]["-i"]["type"], "boolean");
  EXPECT_EQ(schema["examples"],
            Json::parse(R"([{"pattern":"TODO"},{"pattern":"fn main","path":"src","glob":"*.rs","context":2}])"));
}

TEST(GrepTool, ReadsOptionalArgumentsLeniently) {
  TempTree tree;
  tree.write("src/a.rs", "one\nHello\nthree\n");
  GrepTool tool;
  struct Case {
    const char* args;
    const char* want;
    bool success;
  };
  const std::vector<Case> cases = {
      {R"({"pattern": 5})", "pattern parameter is required", false},
      {R"({})", "pattern parameter is required", false},
      {R"({"pattern": "hello", "-i": "true"})", "No matches found for pattern: hello", true},
      {R"({"pattern": "hello", "-i": true})", ">src/a.rs:2: Hello\n\n1 match(es) in 1 file(s)", true},
      {R"({"pattern": "Hello", "context": -1})", ">src/a.rs:2: Hello\n\n1 match(es) in 1 file(s)", true},
      {R"({"pattern": "Hello", "context": 1.5})", ">src/a.rs:2: Hello\n\n1 match(es) in 1 file(s)", true},
      {R"({"pattern": "Hello", "context": "1"})", ">src/a.rs:2: Hello\n\n1 match(es) in 1 file(s)", true},
      {R"({"pattern": "Hello", "context": 1})",
       " src/a.rs:1: one\n>src/a.rs:2: Hello\n src/a.rs:3: three\n--\n\n1 match(es) in 1 file(s)", true},
      {R"({"pattern": "Hello", "path": "src", "glob": "*.rs"})", ">src/a.rs:2: Hello\n\n1 match(es) in 1 file(s)",
       true},
      {R"({"pattern": "Hello", "glob": "*.txt"})", "No matches found for pattern: Hello", true},
      {R"({"pattern": "Hello", "path": "missing"})", "No matches found for pattern: Hello", true},
      {R"({"pattern": "Hello", "path": 7})", ">src/a.rs:2: Hello\n\n1 match(es) in 1 file(s)", true},
  };
  for (const auto& c : cases) {
    auto out = run(tool, tree, c.args);
    EXPECT_EQ(out.content, c.want) << c.args;
    EXPECT_EQ(out.success, c.success) << c.args;
    EXPECT_TRUE(out.images.empty());
    EXPECT_FALSE(out.metadata.has_value());
  }
  // The group in "a(b" is never closed. Only the start of the message is fixed here; what follows
  // describes the regex error.
  auto bad = run(tool, tree, R"({"pattern": "a(b"})");
  EXPECT_FALSE(bad.success);
  EXPECT_TRUE(bad.content.starts_with("Invalid regex pattern 'a(b': ")) << bad.content;
}

TEST(GrepTool, TakesAnAbsolutePathAsTheRoot) {
  TempTree tree;
  tree.write("d/x.txt", "needle\n");
  GrepTool tool;
  // The path names a file rather than a directory, and the result is still shown relative to the
  // workspace.
  auto out = run(tool, tree, Json{{"pattern", "needle"}, {"path", tree.path("d/x.txt")}}.dump());
  EXPECT_EQ(out.content, ">d/x.txt:1: needle\n\n1 match(es) in 1 file(s)");
}

// Bytes this process has read so far.
uint64_t bytes_read() {
  // The file holds pairs of a name and a number. "rchar:" counts bytes returned by read calls for
  // the whole process, even when no disk was touched, so the empty stretches of a sparse file
  // count as well.
  std::ifstream io("/proc/self/io");
  for (std::string key; io >> key;) {
    uint64_t value = 0;
    io >> value;
    if (key == "rchar:") return value;
  }
  return 0;
}

// Whether this process holds `path` open.
bool holds_open(const std::string& path) {
  // Each entry is a link to what the descriptor has open. Another thread may close one between the
  // listing and the read of its link; the error then gives an empty path, which does not match.
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code ignored;
    if (std::filesystem::read_symlink(fd.path(), ignored) == path) return true;
  }
  return false;
}

// Polls `done` every millisecond for at most a minute.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 60000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last look, since the condition may have come true during the final sleep.
  return done();
}

// The search of a cancelled call stops: the one line of a 4 GiB sparse file,
// which the search would read to its end, is read no further.
TEST(GrepTool, ACancelledCallStopsItsSearch) {
  TempTree tree;
  const std::string path = tree.path("endless.txt");
  // The 2 MiB of 'x' hold no newline, and the growth to 4 GiB adds only zero bytes, so the file
  // stays a single line. The pattern "y" does not occur in it, so no match can end the search
  // early.
  tree.write("endless.txt", std::string(size_t{2} << 20, 'x'));
  std::filesystem::resize_file(path, uint64_t{4} << 30);
  const uint64_t before = bytes_read();
  runtime::CancellationToken token;
  GrepTool tool;
  auto call = runtime::until_cancelled(
      tool.execute(Json{{"pattern", "y"}, {"path", "endless.txt"}}, ToolContext(tree.root())), token);
  // The call runs on the executor's threads, which leaves this thread free to poll and to cancel.
  auto result = asio::co_spawn(runtime::Runtime::get().task_executor(), std::move(call), asio::use_future);
  // Cancelling waits until the file is open; a call cancelled before its search began would prove
  // nothing.
  ASSERT_TRUE(eventually([&] { return holds_open(path); }));
  token.cancel();
  // The empty result says only that the call was given up. Whether the search behind it has ended
  // too shows when the file is closed.
  EXPECT_FALSE(result.get().has_value());
  ASSERT_TRUE(eventually([&] { return !holds_open(path); }));
  // A search that ran on would have read about 4 GiB, so a limit of 1 GiB tells the two apart and
  // leaves room for what was read before the cancel and by the polling.
  EXPECT_LT(bytes_read() - before, uint64_t{1} << 30);
}

TEST(GlobTool, DescribesItselfAndItsArguments) {
  GlobTool tool;
  EXPECT_EQ(tool.name(), "glob");
  EXPECT_EQ(tool.description(), "Find files matching a glob pattern. Returns a list of file paths.");
  const Json schema = tool.parameters();
  EXPECT_EQ(schema["required"], Json::array({"pattern"}));
  EXPECT_EQ(schema["additionalProperties"], false);
  EXPECT_EQ(schema["properties"].size(), 2u);
  EXPECT_EQ(schema["properties"]["path"]["type"], "string");
  EXPECT_EQ(schema["examples"], Json::parse(R"([{"pattern":"**/*.rs"},{"pattern":"*.md","path":"docs"}])"));
}

TEST(GlobTool, ListsMatchesBelowTheBaseRelativeToTheWorkspace) {
  TempTree tree;
  for (const char* file : {"src/a.rs", "src/b/c.rs", "docs/x.md", ".env", "ignored.log"}) tree.write(file, "");
  tree.write(".gitignore", "ignored.log\n");
  tree.mkdir(".git");
  GlobTool tool;
  struct Case {
    const char* args;
    const char* want;
    bool success;
  };
  const std::vector<Case> cases = {
      {R"({"pattern": "**/*.rs"})", "src/a.rs\nsrc/b/c.rs\n\n2 file(s) found", true},
      {R"({"pattern": "*.md", "path": "docs"})", "docs/x.md\n\n1 file(s) found", true},
      {R"({"pattern": "*.log"})", "ignored.log\n\n1 file(s) found", true},
      {R"({"pattern": ".e*"})", ".env\n\n1 file(s) found", true},
      {R"({"pattern": "src/*"})", "src/a.rs\nsrc/b\n\n2 file(s) found", true},
      {R"({"pattern": "*.rs", "path": "nowhere"})", "No files found matching pattern: *.rs", true},
      {R"({"pattern": ["*"]})", "pattern parameter is required", false},
      {R"({"pattern": "../*"})", "Invalid glob pattern '../*': '..' components are not allowed near position 0", false},
  };
  for (const auto& c : cases) {
    auto out = run(tool, tree, c.args);
    EXPECT_EQ(out.content, c.want) << c.args;
    EXPECT_EQ(out.success, c.success) << c.args;
  }
}

}  // namespace
}  // namespace uruz
