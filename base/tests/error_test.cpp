#include "error.hpp"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "sync/rw_lock.hpp"

namespace uruz {
namespace {

TEST(CodeError, DisplaysEveryVariant) {
  Error chain = Error("disk full").context("Failed to write file").context("Failed to save session");
  struct Case {
    CodeError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {CodeError::config("bad key"), "Config error: bad key", "Config(\"bad key\")"},
      {CodeError::config(""), "Config error: ", "Config(\"\")"},
      {CodeError::llm("timeout"), "LLM error: timeout", "Llm(\"timeout\")"},
      {CodeError::tool("bash", "exit 1"), "Tool error: bash: exit 1", "Tool { tool: \"bash\", message: \"exit 1\" }"},
      {CodeError::tool("read", ""), "Tool error: read: ", "Tool { tool: \"read\", message: \"\" }"},
      {CodeError::session("gone"), "Session error: gone", "Session(\"gone\")"},
      {CodeError::security("denied"), "Security error: denied", "Security(\"denied\")"},
      {CodeError::context("too long"), "Context error: too long", "Context(\"too long\")"},
      {CodeError::mcp("down"), "MCP error: down", "Mcp(\"down\")"},
      {CodeError::queue("full"), "Queue error: full", "Queue(\"full\")"},
      {CodeError::io(std::make_error_code(std::errc::no_such_file_or_directory)), "IO error: No such file or directory",
       "Io(\"No such file or directory\")"},
      {CodeError::serialization(JsonReadError("missing field `role`", JsonReadError::Position{1, 2})),
       "Serialization error: missing field `role` at line 1 column 2",
       "Serialization(\"missing field `role` at line 1 column 2\")"},
      {CodeError::internal(chain), "Failed to save session: Failed to write file: disk full",
       "Internal(Failed to save session\n\nCaused by:\n    0: Failed to write file\n    1: disk full)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(c.error.what()), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(CodeError, OnlyIoSerializationAndInternalHaveASource) {
  EXPECT_FALSE(CodeError::llm("x").has_source());
  auto io = CodeError::io(std::make_error_code(std::errc::permission_denied));
  EXPECT_TRUE(io.has_source());
  EXPECT_EQ(io.io_code(), std::make_error_code(std::errc::permission_denied));
  auto internal = CodeError::internal(Error("root"));
  ASSERT_TRUE(internal.inner());
  EXPECT_EQ(internal.inner()->message(), "root");
}

TEST(Error, ContextBuildsAChainWithThreeForms) {
  Error e = Error::from(std::runtime_error("connection refused")).context("Failed to send request");
  EXPECT_STREQ(e.what(), "Failed to send request");
  EXPECT_EQ(e.long_text(), "Failed to send request: connection refused");
  EXPECT_EQ(e.diagnostic(), "Failed to send request\n\nCaused by:\n    connection refused");
  // A CodeError becomes a cause with its display text.
  Error wrapped = Error::from(CodeError::llm("rate limited")).context("Failed to plan");
  EXPECT_EQ(wrapped.long_text(), "Failed to plan: LLM error: rate limited");
}

TEST(RwLock, RecoversAfterAWriterFailed) {
  RwLock<std::vector<int>> lock({1});
  try {
    auto guard = lock.write();
    guard->push_back(2);
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.is_poisoned());
  EXPECT_THROW(lock.read(), PoisonError);
  EXPECT_EQ(*read_or_recover(lock), (std::vector<int>{1, 2}));
  {
    auto guard = write_or_recover(lock);
    guard->push_back(3);
  }
  EXPECT_EQ(read_or_recover(lock)->size(), 3u);
  EXPECT_TRUE(lock.is_poisoned());  // the mark stays
}

TEST(RwLock, AdmitsConcurrentReaders) {
  RwLock<int> lock(5);
  auto first = read_or_recover(lock);
  int seen = 0;
  std::thread other([&] { seen = *read_or_recover(lock); });
  other.join();
  EXPECT_EQ(seen, 5);
}

}  // namespace
}  // namespace uruz
