// The running totals of a session: the usage of every model call its runs made,
// added up as the runs report it, and what those tokens cost at the prices of the
// model that produced them. Shared by the session and the tasks of its prompts;
// any thread may add or read.
#pragma once

#include <mutex>
#include <optional>

#include "config/provider_config.hpp"
#include "llm/response.hpp"

namespace uruz {

// What a model's tokens cost: its configured prices, in dollars per million tokens,
// and whether its provider counts cache reads among the prompt tokens (the
// OpenAI-compatible ones do; the Anthropic one reports them apart).
struct ModelPrice {
  ModelCost cost;
  bool cache_reads_in_prompt = true;
};

// The dollars of one call's usage. Cached prompt tokens are priced at the cache
// rate and the other prompt tokens at the input rate; a cache count whose rate is
// not configured (0) is priced at the input rate.
double usage_cost(const TokenUsage& usage, const ModelPrice& price);

class UsageTotals {
 public:
  // Adds one call's usage (cache counts when the call reports them) and, when the
  // model's prices are known, its cost.
  void add(const TokenUsage& usage, const std::optional<ModelPrice>& price = std::nullopt);
  TokenUsage total() const;
  // Dollars; 0.0 while no priced call was added.
  double cost() const;

 private:
  mutable std::mutex mutex_;
  TokenUsage total_;
  double cost_ = 0.0;
};

}  // namespace uruz
