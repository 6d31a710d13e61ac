/*
 * Runs create_client_with_config on hand-made configs and checks which concrete client comes back
 * and which settings reach it. The factory returns a pointer to a common base, so the tests cast
 * it down to read the public fields, the URL and the request body. The last test goes a step
 * further: it sends a completion to a local scripted server and inspects the HTTP request that
 * arrived there.
 */
#include "llm/factory.hpp"

#include <gtest/gtest.h>

#include "llm/anthropic.hpp"
#include "llm/openai.hpp"
#include "llm/zhipu.hpp"
#include "log.hpp"
#include "runtime/runtime.hpp"
#include "support/scripted_provider.hpp"

namespace uruz {
namespace {

// The match is case-sensitive: "claude" gives the Anthropic client, while "Claude" matches no
// known name and falls back to the OpenAI-compatible one.
TEST(CreateClientWithConfig, PicksTheClientByExactProviderName) {
  enum Kind { OpenAi, Anthropic, Zhipu };
  struct Case {
    std::string provider;
    Kind kind;
    // The provider_name the client must report. OpenAI and Anthropic clients keep the name they
    // were asked for, such as "gpt", but "glm" and "bigmodel" are both folded into "zhipu".
    std::string label;
    // True just for names that reach the fallback, which writes an info line; "gpt" gets the same
    // client class silently.
    bool logged;
  };
  for (const auto& c : std::vector<Case>{{"openai", OpenAi, "openai", false},
                                         {"gpt", OpenAi, "gpt", false},
                                         {"anthropic", Anthropic, "anthropic", false},
                                         {"claude", Anthropic, "claude", false},
                                         {"zhipu", Zhipu, "zhipu", false},
                                         {"glm", Zhipu, "zhipu", false},
                                         {"bigmodel", Zhipu, "zhipu", false},
                                         {"Claude", OpenAi, "Claude", true},
                                         {"deepseek", OpenAi, "deepseek", true}}) {
    // Must exist before the factory call to catch its log line, and is made anew per case so that
    // an earlier fallback cannot satisfy a later check.
    log::LogCapture capture;
    auto client = create_client_with_config(LlmConfig::make(c.provider, "m", "k"));
    switch (c.kind) {
      case OpenAi: {
        // A null result here means the wrong class was built, so the assertion has to come before
        // the pointer is used.
        auto* o = dynamic_cast<OpenAiClient*>(client.get());
        ASSERT_NE(o, nullptr) << c.provider;
        EXPECT_EQ(o->provider_name, c.label);
        EXPECT_EQ(o->url(), "https://api.openai.com/v1/chat/completions");
        break;
      }
      case Anthropic: {
        auto* a = dynamic_cast<AnthropicClient*>(client.get());
        ASSERT_NE(a, nullptr) << c.provider;
        EXPECT_EQ(a->provider_name, c.label);
        break;
      }
      case Zhipu: {
        auto* z = dynamic_cast<ZhipuClient*>(client.get());
        ASSERT_NE(z, nullptr) << c.provider;
        // The Zhipu client wraps another client in inner, and that one holds the name and the URL.
        EXPECT_EQ(z->inner.provider_name, "zhipu");
        EXPECT_EQ(z->inner.url(), "https://open.bigmodel.cn/api/paas/v4/chat/completions");
        break;
      }
    }
    EXPECT_EQ(capture.contains(log::Level::Info, "Using OpenAI-compatible client for provider '" + c.provider + "'"),
              c.logged)
        << c.provider;
  }
}

TEST(CreateClientWithConfig, AppliesTheSettings) {
  // The trailing slash must not be doubled when the path is joined on.
  LlmConfig config = LlmConfig::make("openai", "m", "k").with_base_url("http://h:1/v1/");
  config.temperature = 0.2f;
  config.disable_temperature = true;
  config.thinking_budget = 5000;
  config.max_tokens = 77;
  RetryConfig once;
  once.max_retries = 0;
  config.retry_config = once;
  auto openai_client = create_client_with_config(config);
  auto* openai = dynamic_cast<OpenAiClient*>(openai_client.get());
  ASSERT_NE(openai, nullptr);
  EXPECT_EQ(openai->url(), "http://h:1/v1/chat/completions");
  // The temperature of 0.2 is dropped because disable_temperature wins over it, and the thinking
  // budget does not show up in this body.
  EXPECT_EQ(to_text(openai->build_request({}, std::nullopt, {})), R"({"max_tokens":77,"messages":[],"model":"m"})");
  EXPECT_EQ(openai->retry_config.max_retries, 0u);

  config.provider = "claude";
  config.disable_temperature = false;
  // With no retry config the client falls back to its default of 3 retries.
  config.retry_config.reset();
  auto claude_client = create_client_with_config(config);
  auto* claude = dynamic_cast<AnthropicClient*>(claude_client.get());
  ASSERT_NE(claude, nullptr);
  EXPECT_EQ(claude->url(), "http://h:1/v1/messages");
  EXPECT_EQ(claude->thinking_budget, 5000u);
  EXPECT_EQ(claude->max_tokens, 77u);
  EXPECT_EQ(claude->temperature, 0.2f);
  EXPECT_EQ(claude->retry_config.max_retries, 3u);
}

TEST(ZhipuClient, SendsToTheBaseUrlFollowedByItsPath) {
  testing::ScriptedProvider server;
  // The reply is scripted in the OpenAI shape, which the Zhipu client reads.
  server.script(Json{{"openai", {{"text", "ni hao"}}}});
  LlmConfig config = LlmConfig::make("glm", "glm-4", "zk").with_base_url(server.url());
  auto client = create_client_with_config(config);
  LlmResponse r = runtime::block_on(client->complete({Message::user("hi")}, std::nullopt, {}));
  EXPECT_EQ(r.text(), "ni hao");
  EXPECT_EQ(r.meta->provider, "zhipu");
  Json request = server.requests()[0];
  EXPECT_EQ(request["path"], "/api/paas/v4/chat/completions");
  EXPECT_EQ(testing::ScriptedProvider::header(request, "authorization"), "Bearer zk");
}

}  // namespace
}  // namespace uruz
