/*
 * Checks how the client settings for a model are chosen from a configuration with several
 * providers and models. Each test parses the same HCL catalogue, looks up a `provider/model` name
 * or an explicit pair, and expects either a filled-in settings record or nothing. The catalogue
 * holds two providers of one name, models with their own key and URL, and empty, zero and missing
 * values, so changing an entry can affect several tests.
 */
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/code_config.hpp"

namespace uruz {
namespace {

// A catalogue that exercises every rule of model selection.
const char* kCatalogue = R"(
thinking_budget = 4096

providers {
  name = "openai"
  api_key = "provider-key"
  base_url = "https://provider.example.test"
  models {
    id = "gpt-4o"
    limit {
      output = 16384
    }
  }
  models {
    id = "own-settings"
    api_key = "model-key"
    base_url = "https://model.example.test"
    reasoning = true
    temperature = false
  }
  models {
    id = "org/model"
  }
  models {
    id = ""
  }
  models {
    id = "env-key"
    api_key = env("URUZ_TEST_SELECTION_UNSET")
  }
  models {
    id = "empty-key"
    api_key = ""
  }
}

providers {
  name = "openai"
  api_key = "second-provider-key"
  models {
    id = "only-in-second"
  }
}

providers {
  name = "keyless"
  models {
    id = "m"
  }
  models {
    id = "with-key"
    api_key = "k"
    limit {
      output = 0
    }
  }
}
)";

TEST(ModelSelection, FollowsTheSelectionTable) {
  // The variable is cleared before the catalogue is read, so `env()` finds nothing whatever
  // environment the tests run in, and `env-key` falls back to the provider's key.
  unsetenv("URUZ_TEST_SELECTION_UNSET");
  const CodeConfig base = CodeConfig::from_hcl(kCatalogue);
  struct Want {
    std::string api_key;
    std::optional<std::string> base_url;
    std::optional<uint64_t> max_tokens;
    std::optional<uint64_t> thinking_budget;
    bool disable_temperature;
  };
  struct Case {
    std::optional<std::string> default_model;
    std::optional<Want> want;  // nothing: no client settings
  };
  // A model's own key and URL win over the provider's, and a key that is present but empty still
  // counts, giving "". The budget of 4096 is passed on only for the model with `reasoning = true`,
  // and `temperature = false` turns into disable_temperature. An output limit of 16384 becomes
  // max_tokens, while a limit of 0 leaves it unset.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"gpt-4o", std::nullopt},  // no '/'
      {"openai/gpt-4o", Want{"provider-key", "https://provider.example.test", 16384, std::nullopt, false}},
      {"openai/own-settings", Want{"model-key", "https://model.example.test", std::nullopt, 4096, true}},
      {"openai/org/model", Want{"provider-key", "https://provider.example.test", std::nullopt, std::nullopt, false}},
      {"openai/", Want{"provider-key", "https://provider.example.test", std::nullopt, std::nullopt, false}},
      {"openai/env-key", Want{"provider-key", "https://provider.example.test", std::nullopt, std::nullopt, false}},
      {"openai/empty-key", Want{"", "https://provider.example.test", std::nullopt, std::nullopt, false}},
      {"openai/only-in-second", std::nullopt},  // only the first provider of a name is searched
      {"openai/missing", std::nullopt},
      {"OpenAI/gpt-4o", std::nullopt},  // names are case-sensitive
      {"nobody/gpt-4o", std::nullopt},
      {"keyless/m", std::nullopt},  // neither the model nor the provider has a key
      {"keyless/with-key", Want{"k", std::nullopt, std::nullopt, std::nullopt, false}},
  };
  for (const auto& c : cases) {
    CodeConfig config = base;
    config.default_model = c.default_model;
    const std::string label = c.default_model.value_or("<unset>");
    std::optional<LlmConfig> got = config.default_llm_config();
    ASSERT_EQ(got.has_value(), c.want.has_value()) << label;
    // Past this point the row wants settings, so both c.want and c.default_model hold a value and
    // can be dereferenced.
    if (!got) continue;
    // The name is split at its first slash: `openai/org/model` gives `openai` and `org/model`, and
    // `openai/` gives an empty id, which the catalogue also holds.
    const size_t slash = c.default_model->find('/');
    EXPECT_EQ(got->provider, c.default_model->substr(0, slash)) << label;
    EXPECT_EQ(got->model, c.default_model->substr(slash + 1)) << label;
    EXPECT_EQ(got->api_key, c.want->api_key) << label;
    EXPECT_EQ(got->base_url, c.want->base_url) << label;
    EXPECT_EQ(got->max_tokens, c.want->max_tokens) << label;
    EXPECT_EQ(got->thinking_budget, c.want->thinking_budget) << label;
    EXPECT_EQ(got->disable_temperature, c.want->disable_temperature) << label;
    EXPECT_FALSE(got->temperature) << label;
    EXPECT_FALSE(got->retry_config) << label;
  }
}

// Finding the provider and model needs no key; only turning them into client settings does.
TEST(ModelSelection, DefaultModelConfigFindsThePairEvenWithoutAKey) {
  CodeConfig config = CodeConfig::from_hcl(kCatalogue);
  config.default_model = "keyless/m";
  auto pair = config.default_model_config();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->first.name, "keyless");
  EXPECT_EQ(pair->second.id, "m");
  EXPECT_FALSE(config.default_llm_config());

  config.default_model = "openai/only-in-second";
  EXPECT_FALSE(config.default_model_config());
  config.default_model = "no-slash";
  EXPECT_FALSE(config.default_model_config());
}

// The pair is looked up without default_model being set, under the same rules: only the first
// provider of a name counts, and a key is required.
TEST(ModelSelection, LlmConfigLooksUpAnExplicitPair) {
  CodeConfig config = CodeConfig::from_hcl(kCatalogue);
  auto got = config.llm_config("openai", "own-settings");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->api_key, "model-key");
  EXPECT_EQ(got->thinking_budget, 4096u);
  EXPECT_FALSE(config.llm_config("openai", "only-in-second"));
  EXPECT_FALSE(config.llm_config("keyless", "m"));
}

// A reasoning model does not create a budget by itself; the value has to come from the
// configuration, where it is removed here after parsing.
TEST(ModelSelection, NoThinkingBudgetWithoutOneInTheConfiguration) {
  CodeConfig config = CodeConfig::from_hcl(kCatalogue);
  config.thinking_budget.reset();
  auto got = config.llm_config("openai", "own-settings");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->thinking_budget);
}

}  // namespace
}  // namespace uruz
