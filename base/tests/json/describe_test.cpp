/*
 * Runs floating-point JSON values through describe and compares the wording, including very large,
 * very small and negative ones that must not come out with an exponent.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json_node.hpp"
#include "json/json_read.hpp"

namespace uruz::json {
namespace {

TEST(DescribeValue, WritesFloatsInPlainDecimalWithADecimalPlace) {
  struct Case {
    double value;
    std::string want;
  };
  // 18446744073709551615 has no exact double and becomes 2^64; the shortest digits that read back
  // to it are 18446744073709552, padded with zeros up to its size.
  for (const auto& [value, want] : std::vector<Case>{
           {3.0, "floating point `3.0`"},
           {1.5, "floating point `1.5`"},
           {-2.25, "floating point `-2.25`"},
           {1e20, "floating point `100000000000000000000.0`"},
           {18446744073709551615.0, "floating point `18446744073709552000.0`"},
           {1e-7, "floating point `0.0000001`"},
           {-1.5e-3, "floating point `-0.0015`"},
           {0.0, "floating point `0.0`"},
       }) {
    EXPECT_EQ(describe(JsonNode::from_value(Json(value))), want) << value;
  }
}

}  // namespace
}  // namespace uruz::json
