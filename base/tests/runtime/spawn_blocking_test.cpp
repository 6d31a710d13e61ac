/*
 * Checks that a job given to spawn_blocking runs outside the workers and that its result or
 * exception passes through the awaiting coroutine to block_on's caller.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"

namespace uruz {
namespace {

asio::awaitable<size_t> length_off_the_workers(std::string text) {
  // The job owns a copy of the text and needs nothing from the coroutine's frame.
  auto job = [text] {
    EXPECT_FALSE(runtime::Runtime::on_worker_thread());
    return text.size();
  };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

asio::awaitable<void> failing_job() {
  auto job = [] { throw std::runtime_error("disk gone"); };
  co_await runtime::spawn_blocking(std::move(job));
}

TEST(SpawnBlocking, RunsOnThePoolAndGivesBackTheResultOrTheException) {
  EXPECT_EQ(runtime::block_on(length_off_the_workers(std::string(1000, 'x'))), 1000u);
  try {
    runtime::block_on(failing_job());
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disk gone");
  }
}

}  // namespace
}  // namespace uruz
