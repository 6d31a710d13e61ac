/*
 * Checks that render fills {key} placeholders without rescanning the values it puts in, and leaves
 * unknown or unclosed ones as written.
 */
#include "text/render.hpp"

#include <gtest/gtest.h>

namespace uruz {
namespace {

TEST(Render, SubstitutesEveryKeyInOnePass) {
  EXPECT_EQ(render("{a} and {b} and {a} {missing}", {{"a", "{b}"}, {"b", "B"}}), "{b} and B and {b} {missing}");
  EXPECT_EQ(render("goal: {goal}; steps: {steps}", {{"goal", "do {steps}"}, {"steps", "3"}}),
            "goal: do {steps}; steps: 3");
  EXPECT_EQ(render("{unclosed", {{"unclosed", "x"}}), "{unclosed");
}

}  // namespace
}  // namespace uruz
