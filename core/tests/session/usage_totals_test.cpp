#include "session/usage_totals.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace uruz {
namespace {

TEST(UsageCost, PricesEachKindOfTokenPerMillion) {
  const ModelCost full{3.0, 15.0, 0.3, 3.75};
  const ModelCost plain{3.0, 15.0, 0.0, 0.0};
  struct Case {
    std::string name;
    TokenUsage usage;
    ModelPrice price;
    double want;  // dollars times one million
  };
  const std::vector<Case> cases = {
      {"no cache counts", {1000, 200, 1200, std::nullopt, std::nullopt}, {full, true}, 1000 * 3.0 + 200 * 15.0},
      {"cache reads inside the prompt count at their own rate",
       {1000, 200, 1200, 400, std::nullopt},
       {full, true},
       600 * 3.0 + 200 * 15.0 + 400 * 0.3},
      {"cache counts beside the prompt add to it",
       {1000, 200, 1200, 400, 100},
       {full, false},
       1000 * 3.0 + 200 * 15.0 + 400 * 0.3 + 100 * 3.75},
      {"no cache rates: cached tokens at the input rate",
       {1000, 200, 1200, 400, std::nullopt},
       {plain, true},
       1000 * 3.0 + 200 * 15.0},
      {"more cache reads than prompt tokens", {10, 0, 10, 50, std::nullopt}, {full, true}, 50 * 0.3},
      {"no prices configured", {1000, 200, 1200, 400, 100}, {ModelCost{}, false}, 0.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(usage_cost(c.usage, c.price) * 1e6, c.want) << c.name;
}

TEST(UsageTotals, AddsTheCostOfPricedCallsOnly) {
  UsageTotals totals;
  totals.add(TokenUsage{1000000, 0, 1000000, std::nullopt, std::nullopt}, ModelPrice{ModelCost{2.5, 10.0, 0, 0}, true});
  totals.add(TokenUsage{500, 500, 1000, std::nullopt, std::nullopt});
  totals.add(TokenUsage{0, 100000, 100000, std::nullopt, std::nullopt}, ModelPrice{ModelCost{1.0, 4.0, 0, 0}, true});
  EXPECT_DOUBLE_EQ(totals.cost(), 2.5 + 0.4);
  EXPECT_EQ(totals.total().total_tokens, 1101000u);
}

}  // namespace
}  // namespace uruz
