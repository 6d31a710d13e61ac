/*
 * Builds an OpenAI-compatible client with Zhipu's host and chat path, then sets its provider name
 * before the client is moved into `inner`, which does all the work.
 */
#include "llm/zhipu.hpp"

namespace uruz {

namespace {
OpenAiClient zhipu_inner(std::string api_key, std::string model) {
  OpenAiClient client = OpenAiClient(std::move(api_key), std::move(model))
                            .with_base_url("https://open.bigmodel.cn")
                            .with_chat_completions_path("/api/paas/v4/chat/completions");
  client.provider_name = "zhipu";
  return client;
}
}  // namespace

ZhipuClient::ZhipuClient(std::string api_key, std::string model)
    : inner(zhipu_inner(std::move(api_key), std::move(model))) {}

}  // namespace uruz
