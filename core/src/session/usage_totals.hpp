// The running token totals of a session: the usage of every model call its runs
// made, added up as the runs report it. Shared by the session and the tasks of its
// prompts; any thread may add or read.
#pragma once

#include <mutex>

#include "llm/response.hpp"

namespace uruz {

class UsageTotals {
 public:
  // Adds one call's usage; cache counts are added when the call reports them.
  void add(const TokenUsage& usage);
  TokenUsage total() const;

 private:
  mutable std::mutex mutex_;
  TokenUsage total_;
};

}  // namespace uruz
