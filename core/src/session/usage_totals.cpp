#include "session/usage_totals.hpp"

namespace uruz {

namespace {
void add_optional(std::optional<uint64_t>& sum, const std::optional<uint64_t>& part) {
  if (part) sum = sum.value_or(0) + *part;
}
}  // namespace

void UsageTotals::add(const TokenUsage& usage) {
  std::lock_guard lock(mutex_);
  total_.prompt_tokens += usage.prompt_tokens;
  total_.completion_tokens += usage.completion_tokens;
  total_.total_tokens += usage.total_tokens;
  add_optional(total_.cache_read_tokens, usage.cache_read_tokens);
  add_optional(total_.cache_write_tokens, usage.cache_write_tokens);
}

TokenUsage UsageTotals::total() const {
  std::lock_guard lock(mutex_);
  return total_;
}

}  // namespace uruz
