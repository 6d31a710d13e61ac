/*
 * Checks that a config from make carries its three strings and no options, and that with_base_url
 * changes the base URL alone.
 */
#include <gtest/gtest.h>

#include "llm/factory.hpp"

namespace uruz {
namespace {

TEST(LlmConfig, MakeLeavesEveryOptionEmpty) {
  LlmConfig config = LlmConfig::make("anthropic", "claude-x", "key");
  EXPECT_EQ(config.provider, "anthropic");
  EXPECT_EQ(config.model, "claude-x");
  EXPECT_EQ(config.api_key, "key");
  EXPECT_FALSE(config.base_url);
  EXPECT_FALSE(config.temperature);
  EXPECT_FALSE(config.max_tokens);
  EXPECT_FALSE(config.thinking_budget);
  EXPECT_FALSE(config.retry_config);
  EXPECT_FALSE(config.disable_temperature);
}

TEST(LlmConfig, WithBaseUrlStoresTheTextUnchangedAndReplacesEarlierOnes) {
  LlmConfig config = LlmConfig::make("openai", "m", "k").with_base_url("https://a.example/v1/");
  EXPECT_EQ(config.base_url, "https://a.example/v1/");
  // The config is moved into the call, so the result must be assigned back; model still reads "m"
  // afterwards.
  config = std::move(config).with_base_url("http://b/");
  EXPECT_EQ(config.base_url, "http://b/");
  EXPECT_EQ(config.model, "m");
}

}  // namespace
}  // namespace uruz
