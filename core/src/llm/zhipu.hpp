// The Zhipu chat-completions client: an OpenAI-compatible client aimed at the
// Zhipu endpoint, labelled "zhipu". Immutable once built; shared between tasks.
#pragma once

#include "llm/openai.hpp"

namespace uruz {

class ZhipuClient final : public LlmClient {
 public:
  ZhipuClient(std::string api_key, std::string model);

  boost::asio::awaitable<LlmResponse> complete(SharedMessages messages, std::optional<std::string> system,
                                               ToolList tools) override {
    return inner.complete(std::move(messages), std::move(system), std::move(tools));
  }
  boost::asio::awaitable<runtime::Receiver<StreamEvent>> complete_streaming(SharedMessages messages,
                                                                            std::optional<std::string> system,
                                                                            ToolList tools) override {
    return inner.complete_streaming(std::move(messages), std::move(system), std::move(tools));
  }

  OpenAiClient inner;
};

}  // namespace uruz
