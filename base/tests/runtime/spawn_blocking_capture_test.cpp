#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"

namespace uruz::runtime {
namespace {

// Jobs that own strings (short ones live inside the string object) and shared
// pointers must be moved, never relocated bitwise or destroyed twice.
TEST(SpawnBlocking, JobsOwningStringsAndSharedPointersRunAndDieOnce) {
  auto owner = std::make_shared<std::string>(200, 'x');
  for (std::string text : {std::string("abc"), std::string(100, 'y')}) {
    size_t got = block_on([](std::string t, std::shared_ptr<std::string> o) -> asio::awaitable<size_t> {
      auto job = [t = std::move(t), o = std::move(o)] { return t.size() + o->size(); };
      size_t n = co_await spawn_blocking(std::move(job));
      co_return n;
    }(text, owner));
    EXPECT_EQ(got, text.size() + 200);
  }
  // The pool thread lets go of the finished job just after resuming the caller.
  for (int i = 0; i < 2000 && owner.use_count() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(owner.use_count(), 1);
}

}  // namespace
}  // namespace uruz::runtime
