/*
 * Turns messages and tools into a request for the Anthropic messages endpoint, posts it with
 * retries, and turns the answer into an LlmResponse. request_head makes the body without its
 * messages; build_request and request_text then add the same filtered and converted messages, one
 * as a JSON tree, the other as text. complete waits for the whole body and passes it to
 * to_response, where read_response sorts the blocks into content and thinking. complete_streaming
 * opens a byte stream and leaves it to a spawned run_anthropic_reader, which fills the returned
 * channel.
 */
#include "llm/anthropic.hpp"

#include <array>
#include <cmath>

#include "held_secrets.hpp"
#include "json/json_node.hpp"
#include "json/json_read.hpp"
#include "json/json_text_writer.hpp"
#include "llm/anthropic_stream.hpp"
#include "llm/openai.hpp"
#include "llm/tool_call_ids.hpp"
#include "log.hpp"
#include "net/attempts.hpp"
#include "runtime/runtime.hpp"
#include "telemetry/span.hpp"
#include "text/unicode_space.hpp"

namespace uruz {

using json::Presence;
using json::RecordShape;

namespace {

// Whether a text holds no character but white space: the provider refuses a text
// block like it, at the top of a message and inside a tool result.
bool blank(const std::string& text) { return text::trim_space(text).empty(); }

bool blank_text(const ContentBlock& block) {
  const auto* text = block.as<ContentBlock::Text>();
  return text && blank(text->text);
}

// A tool result in its JSON form with its wire id, without a null "is_error" and
// without blank text items.
Json tool_result_value(const ContentBlock& block, const WireToolIds& ids) {
  // The edits below work on a JSON copy, so the stored message keeps its own id and items and can
  // be converted again for a later request.
  Json value = block;
  value["tool_use_id"] = ids.of(*block.as<ContentBlock::ToolResult>());
  if (value.contains("is_error") && value["is_error"].is_null()) value.erase("is_error");
  Json& content = value["content"];
  if (content.is_array()) {
    // Filtering applies to array content; a plain string goes out as it stands, even a blank one.
    // Items that are not texts stay, so texts " " and "ok" beside an image become "ok" and the
    // image, while an array of blank texts alone becomes an empty array.
    Json kept = Json::array();
    for (auto& item : content)
      if (item.value("type", "") != "text" || !item["text"].is_string() || !blank(item["text"].get<std::string>()))
        kept.push_back(std::move(item));
    content = std::move(kept);
  }
  return value;
}

// A message in the provider's own form: thinking blocks first, then the blocks in
// their JSON form with their wire ids, without "reasoning_content" and without
// blank texts beside other blocks (a message of blank texts alone goes as it is).
Json anthropic_message(const Message& message, const WireToolIds& ids) {
  Json content = Json::array();
  if (message.thinking_blocks)
    for (const auto& block : *message.thinking_blocks) content.push_back(block);
  // Thinking blocks already in the list count as something to send, so the flag starts false
  // beside them. Thinking plus a text " " therefore sends the thinking alone, while a user message
  // holding just " " keeps its text, because dropping it would leave the content empty.
  bool only_blank = content.empty();
  for (const auto& block : message.content) only_blank = only_blank && blank_text(block);
  for (const auto& block : message.content) {
    if (!only_blank && blank_text(block)) continue;
    if (block.as<ContentBlock::ToolResult>()) {
      content.push_back(tool_result_value(block, ids));
      continue;
    }
    Json value = block;
    if (const auto* use = block.as<ContentBlock::ToolUse>()) value["id"] = ids.of(*use);
    content.push_back(std::move(value));
  }
  return Json{{"role", message.role}, {"content", std::move(content)}};
}

// The messages of a request: all but answers without content (no blocks, or only
// blank texts, and no thinking), which the provider refuses.
std::vector<const Message*> sent_messages(const std::vector<Message>& messages) {
  // The pointers refer into `messages`, so that vector must outlive the result and must not be
  // changed while it is in use.
  std::vector<const Message*> sent;
  sent.reserve(messages.size());
  for (const auto& message : messages) {
    // The flag can start true for the assistant role alone, so a blank user message is still sent.
    // One block that is not a blank text, such as a tool call, turns it false for good.
    bool empty = message.role == "assistant" && !(message.thinking_blocks && !message.thinking_blocks->empty());
    for (const auto& block : message.content) empty = empty && blank_text(block);
    if (!empty) sent.push_back(&message);
  }
  return sent;
}

// One answer's blocks in two lists, because Message stores thinking apart from content. Order is
// kept within a list, but not between the two.
struct AnswerBlocks {
  std::vector<ContentBlock> content;
  std::vector<Json> thinking;
};

// The position in this array is the kind number read_answer_block branches on: 0 is text, 1 is a
// tool call, and the rest are copied into the thinking list. A new type added here lands in that
// last branch unless it gets its own.
constexpr std::array<std::string_view, 4> kBlockTypes = {"text", "tool_use", "thinking", "redacted_thinking"};

// One answer block into `out`; a type this client does not know is skipped.
void read_answer_block(const JsonNode& node, AnswerBlocks& out) {
  if (!node.is_object()) json::invalid_type(node, "internally tagged enum AnthropicContentBlock");
  const JsonNode* tag = node.find("type");
  if (!tag) json::fail("missing field `type`", node.close);
  const std::string type = json::read_string(*tag);
  size_t kind = 0;
  while (kind < kBlockTypes.size() && kBlockTypes[kind] != type) ++kind;
  // This return comes before a field other than the tag is read, so an unknown block cannot fail
  // the answer, whatever its other members look like. A block without a tag has already thrown.
  if (kind == kBlockTypes.size()) return;
  json::at_end_of(node, [&] {
    if (kind == 0) {
      // Built on first use and not deleted, so the reference stays valid even for a call that runs
      // while the process shuts down. The other static shapes follow the same pattern.
      static const RecordShape& shape = *new RecordShape{"struct variant AnthropicContentBlock::Text", {{"text"}}};
      ContentBlock::Text text;
      json::read_record(
          node, shape, [&](size_t, const JsonNode& v) { text.text = json::read_string(v); }, "type");
      out.content.push_back(ContentBlock{std::move(text)});
    } else if (kind == 1) {
      static const RecordShape& shape =
          *new RecordShape{"struct variant AnthropicContentBlock::ToolUse", {{"id"}, {"name"}, {"input"}}};
      ContentBlock::ToolUse use;
      json::read_record(
          node, shape,
          [&](size_t i, const JsonNode& v) {
            if (i == 0) use.id = json::read_string(v);
            else if (i == 1) use.name = json::read_string(v);
            else use.input = v.to_value();
          },
          "type");
      out.content.push_back(ContentBlock{std::move(use)});
    } else {
      out.thinking.push_back(node.to_value());  // kept verbatim
    }
  });
}

struct AnthropicUsage {
  uint64_t input_tokens = 0, output_tokens = 0;
  // Optional so that a count the provider left out can be told from a count of zero.
  std::optional<uint64_t> cache_read_input_tokens, cache_creation_input_tokens;
};

AnthropicUsage read_anthropic_usage(const JsonNode& node) {
  static const RecordShape& shape = *new RecordShape{"struct AnthropicUsage",
                                                     {{"input_tokens"},
                                                      {"output_tokens"},
                                                      {"cache_read_input_tokens", Presence::Optional},
                                                      {"cache_creation_input_tokens", Presence::Optional}}};
  AnthropicUsage out;
  // `i` is the field's position in the shape above, so the case numbers must change together with
  // the order of the shape's fields.
  json::read_record(node, shape, [&](size_t i, const JsonNode& v) {
    switch (i) {
      case 0: out.input_tokens = json::read_u64(v); break;
      case 1: out.output_tokens = json::read_u64(v); break;
      case 2: out.cache_read_input_tokens = json::read_optional<uint64_t>(&v, json::read_u64); break;
      case 3: out.cache_creation_input_tokens = json::read_optional<uint64_t>(&v, json::read_u64); break;
    }
  });
  return out;
}

struct AnthropicResponse {
  std::optional<std::string> id, model, response_type;
  AnswerBlocks blocks;
  std::string stop_reason;
  AnthropicUsage usage;
};

AnthropicResponse read_response(const JsonNode& node) {
  static const RecordShape& shape = *new RecordShape{"struct AnthropicResponse",
                                                     {{"id", Presence::Optional},
                                                      {"model", Presence::Optional},
                                                      {"type", Presence::Optional},
                                                      {"content"},
                                                      {"stop_reason"},
                                                      {"usage"}}};
  AnthropicResponse out;
  auto opt = [](const JsonNode& v) { return json::read_optional<std::string>(&v, json::read_string); };
  // The cases follow the field order of the shape, as in read_anthropic_usage. An error thrown for
  // one block or for the usage leaves through here and fails the whole answer; to_response turns
  // it into an Error.
  json::read_record(node, shape, [&](size_t i, const JsonNode& v) {
    switch (i) {
      case 0: out.id = opt(v); break;
      case 1: out.model = opt(v); break;
      case 2: out.response_type = opt(v); break;
      case 3:
        if (!v.is_array()) json::invalid_type(v, "a sequence");
        for (const auto& item : v.items) read_answer_block(item, out.blocks);
        break;
      case 4: out.stop_reason = json::read_string(v); break;
      case 5: out.usage = read_anthropic_usage(v); break;
    }
  });
  return out;
}

}  // namespace

AnthropicClient::AnthropicClient(std::string key, std::string model_name)
    : api_key(std::move(key)), model(std::move(model_name)), http(default_http_client()) {
  // Registers the member, since `key` has been moved from by now. It happens before a request can
  // be made, so the key is already masked when the first answer is parsed.
  held_key_.add(api_key);
}

// Callable on a temporary or a moved client, which fits the rule that a client is not changed once
// it is shared. The result is moved out of this object, so the old one should not be used
// afterwards.
AnthropicClient AnthropicClient::with_base_url(std::string url) && {
  base_url = normalize_base_url(std::move(url));
  return std::move(*this);
}

HeaderList AnthropicClient::headers() const {
  return {{"x-api-key", api_key}, {"anthropic-version", "2023-06-01"}, {"anthropic-beta", "prompt-caching-2024-07-31"}};
}

Json AnthropicClient::request_head(const std::optional<std::string>& system, const ToolList& tools) const {
  Json body{{"model", model}, {"max_tokens", max_tokens}, {"messages", Json::array()}};
  if (system)
    body["system"] =
        Json::array({Json{{"type", "text"}, {"text", *system}, {"cache_control", {{"type", "ephemeral"}}}}});
  if (!tools.empty()) {
    Json defs = Json::array();
    for (const auto& tool : tools)
      defs.push_back(Json{{"name", tool.name}, {"description", tool.description}, {"input_schema", tool.parameters}});
    // One mark on the last definition covers the tools before it too, as the provider caches the
    // prompt up to a marked block. back() needs the non-empty check above.
    defs.back()["cache_control"] = Json{{"type", "ephemeral"}};
    body["tools"] = std::move(defs);
  }
  if (temperature) {
    // JSON has no form for NaN or infinity, so such a value is written as null. Widening keeps the
    // float's exact value: 0.7f goes out as about 0.69999999, not 0.7.
    double widened = static_cast<double>(*temperature);
    body["temperature"] = std::isfinite(widened) ? Json(widened) : Json(nullptr);
  }
  if (thinking_budget) {
    // This must come after the block above, because with thinking on the temperature is replaced
    // by 1.0 whatever was configured. With max_tokens 8192, a budget of 10000 gives a limit of
    // 18192, while a budget of 4096 leaves it at 8192.
    body["thinking"] = Json{{"type", "enabled"}, {"budget_tokens", *thinking_budget}};
    body["temperature"] = 1.0;
    // The provider requires room for the answer above the thinking budget.
    if (max_tokens <= *thinking_budget) body["max_tokens"] = *thinking_budget + max_tokens;
  }
  return body;
}

Json AnthropicClient::build_request(const std::vector<Message>& messages, const std::optional<std::string>& system,
                                    const ToolList& tools) const {
  Json body = request_head(system, tools);
  Json& list = body["messages"];
  // Made from the full message list, not the filtered one, and shared by the whole request, so
  // that a tool call and the result answering it are looked up in the same table. request_text
  // does the same, which keeps both bodies equal.
  const WireToolIds ids(messages, ToolIdForm::Word);
  for (const Message* message : sent_messages(messages)) list.push_back(anthropic_message(*message, ids));
  return body;
}

BodyText AnthropicClient::request_text(const std::vector<Message>& messages, const std::optional<std::string>& system,
                                       const ToolList& tools, bool stream) const {
  Json head = request_head(system, tools);
  if (stream) head["stream"] = true;
  size_t hint = 0;
  // A size estimate for the output text. It also counts messages that sent_messages leaves out, so
  // it may be larger than needed without changing what is written.
  for (const auto& message : messages) hint += json_size_hint(message);
  const WireToolIds ids(messages, ToolIdForm::Word);
  auto sent = sent_messages(messages);
  // The messages are converted one at a time inside the callback, so the JSON trees of a long
  // conversation do not exist all at once. `sent` and `ids` are captured by reference and must
  // live until the call returns.
  return write_body_text(
      head, "messages", sent.size(),
      [&](BodyString& out, size_t i) { append_text(out, anthropic_message(*sent[i], ids)); }, hint);
}

std::optional<std::string> AnthropicClient::initial_tool_input_json(const Json& input) {
  // A streamed tool call usually opens with {} and sends its real input in later fragments.
  // Keeping that {} would put it in front of them, and {}{"a":1} does not parse as one value.
  if (input.is_null() || (input.is_object() && input.empty())) return std::nullopt;
  return to_text(input);
}

LlmResponse AnthropicClient::to_response(const std::string& text, std::chrono::steady_clock::time_point start) const {
  AnthropicResponse answer;
  try {
    answer = read_response(parse_json(text));
  } catch (const JsonReadError& e) {
    // The reader quotes the answer's values.
    throw mask_held_secrets(Error(e.what()).context("Failed to parse Anthropic response"));
  }
  // Must stay above the moves below, which empty the two block lists whose sizes are logged here.
  log::debug(
      "Anthropic response: AnthropicResponse {{ id: {}, model: {}, response_type: {}, stop_reason: {}, blocks: {} }}",
      answer.id.value_or("None"), answer.model.value_or("None"), answer.response_type.value_or("None"),
      answer.stop_reason, answer.blocks.content.size() + answer.blocks.thinking.size());
  LlmResponse response;
  response.message.role = "assistant";
  response.message.content = std::move(answer.blocks.content);
  if (!answer.blocks.thinking.empty()) response.message.thinking_blocks = std::move(answer.blocks.thinking);
  const auto& u = answer.usage;
  // The total is input plus output; the cache counts are passed on beside it and not added. Input
  // 100, output 20 and cache read 900 give a total of 120.
  response.usage = TokenUsage{u.input_tokens, u.output_tokens, u.input_tokens + u.output_tokens,
                              u.cache_read_input_tokens, u.cache_creation_input_tokens};
  response.stop_reason = answer.stop_reason;
  LlmResponseMeta meta;
  meta.provider = provider_name;
  meta.request_model = model;
  meta.request_url = url();
  meta.response_id = answer.id;
  meta.response_model = answer.model;
  meta.response_object = answer.response_type;
  meta.duration_ms = elapsed_ms(start);
  response.meta = std::move(meta);
  telemetry::record_llm_usage(response.usage.prompt_tokens, response.usage.completion_tokens,
                              response.usage.total_tokens, response.stop_reason);
  return response;
}

asio::awaitable<LlmResponse> AnthropicClient::complete(SharedMessages messages, std::optional<std::string> system,
                                                       ToolList tools) {
  // Taken before the request is built, so the reported duration includes building the body, the
  // retries and the waits between them.
  const auto start = std::chrono::steady_clock::now();
  const BodyText body = request_text(*messages, system, tools, false);
  const std::string request_url = url();
  const HeaderList header_list = headers();
  auto http_client = http;
  // Called again for a retry, with the same body and headers. It captures locals by reference;
  // they live in this coroutine's frame, which lasts until the awaited retry loop has ended.
  auto attempt = [&] {
    return post_once(http_client, request_url, header_list, body, retry_config, "Anthropic", false);
  };
  auto attempts = with_retry<std::string>(retry_config, attempt);
  std::string text = co_await std::move(attempts);
  co_return to_response(text, start);
}

asio::awaitable<runtime::Receiver<StreamEvent>> AnthropicClient::complete_streaming(SharedMessages messages,
                                                                                    std::optional<std::string> system,
                                                                                    ToolList tools) {
  StreamCallInfo info{provider_name, model, url(), std::chrono::steady_clock::now()};
  const BodyText body = request_text(*messages, system, tools, true);
  const HeaderList header_list = headers();
  auto http_client = http;
  auto attempt = [&] {
    return post_streaming_once(http_client, info.url, header_list, body, retry_config, "Anthropic");
  };
  // Retries cover opening the stream. After that the bytes belong to the reader task, and a break
  // in the middle of an answer closes the channel instead of starting a new request, which could
  // repeat text the consumer already has.
  auto attempts = with_retry<ByteStream>(retry_config, attempt);
  ByteStream stream = co_await std::move(attempts);
  auto [tx, rx] = runtime::channel<StreamEvent>(kStreamEventCapacity);
  // `info` may be moved only now, because `attempt` reads info.url during the retries. The reader
  // gets its arguments by value and holds no pointer to this client, so it can outlive it.
  runtime::spawn(run_anthropic_reader(std::move(tx), std::move(stream), std::move(info)));
  co_return std::move(rx);
}

}  // namespace uruz
