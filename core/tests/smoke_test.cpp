/*
 * Checks that the core links and counts at least one CPU.
 */
#include <gtest/gtest.h>
#include "runtime/runtime.hpp"
TEST(Smoke, Builds) { EXPECT_GE(uruz::runtime::usable_cpus(), 1u); }
