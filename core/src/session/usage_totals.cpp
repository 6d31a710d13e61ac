/*
 * Prices each model call and adds its tokens and dollars to running totals. One mutex covers
 * tokens and cost, but total and cost lock separately, so a call may be added between the two
 * reads.
 */
#include "session/usage_totals.hpp"

#include <algorithm>

namespace uruz {

namespace {

constexpr double kTokensPerPrice = 1e6;

// The sum stays empty until some call reports a count, which keeps "not reported" apart from zero.
void add_optional(std::optional<uint64_t>& sum, const std::optional<uint64_t>& part) {
  if (part) sum = sum.value_or(0) + *part;
}

double rate_or_input(double rate, const ModelCost& cost) { return rate > 0 ? rate : cost.input; }

}  // namespace

// With input at 3, cache reads at 0.3 and 1000 prompt tokens that include 400 reads, the cost is
// (600 * 3 + 400 * 0.3) / 1e6 = 0.00192 dollars.
double usage_cost(const TokenUsage& usage, const ModelPrice& price) {
  const ModelCost& cost = price.cost;
  const double read = static_cast<double>(usage.cache_read_tokens.value_or(0));
  const double written = static_cast<double>(usage.cache_write_tokens.value_or(0));
  double prompt = static_cast<double>(usage.prompt_tokens);
  // Clamped so that more reads than prompt tokens cannot give a negative price.
  if (price.cache_reads_in_prompt) prompt = std::max(0.0, prompt - read);
  const double dollars = prompt * cost.input + static_cast<double>(usage.completion_tokens) * cost.output +
                         read * rate_or_input(cost.cache_read, cost) + written * rate_or_input(cost.cache_write, cost);
  return dollars / kTokensPerPrice;
}

void UsageTotals::add(const TokenUsage& usage, const std::optional<ModelPrice>& price) {
  const double dollars = price ? usage_cost(usage, *price) : 0.0;
  std::lock_guard lock(mutex_);
  total_.prompt_tokens += usage.prompt_tokens;
  total_.completion_tokens += usage.completion_tokens;
  total_.total_tokens += usage.total_tokens;
  add_optional(total_.cache_read_tokens, usage.cache_read_tokens);
  add_optional(total_.cache_write_tokens, usage.cache_write_tokens);
  cost_ += dollars;
}

TokenUsage UsageTotals::total() const {
  std::lock_guard lock(mutex_);
  return total_;
}

double UsageTotals::cost() const {
  std::lock_guard lock(mutex_);
  return cost_;
}

}  // namespace uruz
