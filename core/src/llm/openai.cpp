/*
 * Talks to an OpenAI-compatible chat endpoint: turns a conversation into a request body, posts it
 * with retries, and gives back a whole answer or a channel of stream events. WireMessages settles
 * which messages go out and in what order. The request has two forms, a Json value from
 * build_request and text written directly by request_text, so a change to convert_message or
 * request_head needs the same change in append_message_text or tools_text. `complete` finishes in
 * to_response, while `complete_streaming` hands the open stream to a spawned reader.
 */
#include "llm/openai.hpp"

#include <cmath>
#include <deque>

#include "held_secrets.hpp"
#include "json/json_node.hpp"
#include "json/json_read.hpp"
#include "json/json_text_writer.hpp"
#include "llm/openai_records.hpp"
#include "llm/openai_stream.hpp"
#include "llm/tool_call_ids.hpp"
#include "log.hpp"
#include "net/attempts.hpp"
#include "net/http_status.hpp"
#include "runtime/runtime.hpp"
#include "telemetry/span.hpp"
#include "text/ascii_space.hpp"

namespace uruz {

namespace {

// Turns one block into an item of a "content" array. An image becomes a data URL holding the media
// type and the Base64 text. A tool result gives an empty object, but WireMessages takes results
// out of mixed messages first, so a request doesn't reach that line with one.
Json content_part(const ContentBlock& block, const WireToolIds& ids) {
  if (const auto* text = block.as<ContentBlock::Text>()) return Json{{"type", "text"}, {"text", text->text}};
  if (const auto* image = block.as<ContentBlock::Image>())
    return Json{
        {"type", "image_url"},
        {"image_url", {{"url", fmt::format("data:{};base64,{}", image->source.media_type, image->source.data)}}}};
  if (const auto* use = block.as<ContentBlock::ToolUse>())
    return Json{{"type", "function"},
                {"id", ids.of(*use)},
                {"function", {{"name", use->name}, {"arguments", to_text(use->input)}}}};
  return Json::object();
}

// Picks the short form where it can: a single text goes as a bare string, and several blocks go as
// an array of parts. A message without blocks gives an empty array.
Json content_value(const Message& message, const WireToolIds& ids) {
  if (message.content.size() == 1) {
    const ContentBlock& only = message.content[0];
    if (const auto* text = only.as<ContentBlock::Text>()) return text->text;
    // An image alone still goes as a part, never as an empty text.
    if (!only.as<ContentBlock::Image>()) return "";
  }
  Json parts = Json::array();
  for (const auto& block : message.content) parts.push_back(content_part(block, ids));
  return parts;
}

// Flattens a result to the one string a tool message carries. Images are dropped, so the items
// "a", an image and "b" give "a", a newline and "b".
std::string tool_result_text(const ToolResultContentField& field) {
  if (const auto* text = std::get_if<std::string>(&field.value)) return *text;
  std::string out;
  bool first = true;
  for (const auto& item : std::get<std::vector<ToolResultContent>>(field.value)) {
    const auto* text = std::get_if<ToolResultContent::Text>(&item.value);
    if (!text) continue;
    // Goes by a flag and not by whether `out` is empty, so an empty first text still gets its line
    // break before the second.
    if (!first) out += '\n';
    out += text->text;
    first = false;
  }
  return out;
}

Json system_message(const std::string& text) { return Json{{"role", "system"}, {"content", text}}; }

Json tool_message(const ContentBlock::ToolResult& result, const WireToolIds& ids) {
  return Json{{"role", "tool"}, {"tool_call_id", ids.of(result)}, {"content", tool_result_text(result.content)}};
}

// The order of the checks matters: a lone tool result becomes a "tool" message whatever its role
// says, and only then does the role decide. Any role other than "assistant" is passed on
// unchanged.
Json convert_message(const Message& message, const WireToolIds& ids) {
  if (message.content.size() == 1) {
    if (const auto* result = message.content[0].as<ContentBlock::ToolResult>()) return tool_message(*result, ids);
  }
  if (message.role == "assistant") {
    Json calls = Json::array();
    for (const auto& block : message.content)
      if (const auto* use = block.as<ContentBlock::ToolUse>())
        calls.push_back(Json{{"id", ids.of(*use)},
                             {"type", "function"},
                             {"function", {{"name", use->name}, {"arguments", to_text(use->input)}}}});
    // The member is there in each assistant message, as an empty string when there is no
    // reasoning; append_message_text does the same.
    Json out{{"role", "assistant"}, {"reasoning_content", message.reasoning_content.value_or("")}};
    // With calls, the content is the joined text alone, and the calls go in their own list.
    // Without calls, "tool_calls" is left out altogether instead of being sent as an empty array.
    if (!calls.empty()) {
      out["content"] = message.text();
      out["tool_calls"] = std::move(calls);
    } else {
      out["content"] = content_value(message, ids);
    }
    return out;
  }
  return Json{{"role", message.role}, {"content", content_value(message, ids)}};
}

// Appends `"key":` (keys here never need an escape).
template <class Out>
void append_key(Out& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

// The text of tool_message(result). Members in key order.
void append_tool_message_text(BodyString& out, const ContentBlock::ToolResult& result, const WireToolIds& ids) {
  out += '{';
  append_key(out, "content");
  append_string_text(out, tool_result_text(result.content));
  out += ',';
  append_key(out, "role");
  out += "\"tool\",";
  append_key(out, "tool_call_id");
  append_string_text(out, ids.of(result));
  out += '}';
}

// The text of convert_message(message), written straight for the shapes a
// conversation is made of (a single text, a single tool result, an assistant turn
// with tool calls); any other shape goes through its value. Members in key order.
void append_message_text(BodyString& out, const Message& message, const WireToolIds& ids) {
  // Null for a message with no blocks or with several, so the two checks below apply to
  // single-block messages only.
  const ContentBlock* only = message.content.size() == 1 ? &message.content[0] : nullptr;
  if (const auto* result = only ? only->as<ContentBlock::ToolResult>() : nullptr) {
    append_tool_message_text(out, *result, ids);
    return;
  }
  const auto* text = only ? only->as<ContentBlock::Text>() : nullptr;
  const bool assistant = message.role == "assistant";
  bool calls = false;
  if (assistant)
    for (const auto& block : message.content) calls = calls || block.as<ContentBlock::ToolUse>() != nullptr;
  // Past this point there is a single text or at least one call. The writing below relies on that:
  // `text` is dereferenced whenever `calls` is false.
  if (!text && !calls) {
    append_text(out, convert_message(message, ids));
    return;
  }
  out += '{';
  append_key(out, "content");
  // Not one conditional expression: that would copy the single text first.
  if (calls) append_string_text(out, message.text());
  else append_string_text(out, text->text);
  out += ',';
  if (assistant) {
    // Comes between "content" and "role" to keep the keys sorted, as in the text of the Json
    // value.
    append_key(out, "reasoning_content");
    append_string_text(out,
                       message.reasoning_content ? std::string_view(*message.reasoning_content) : std::string_view());
    out += ',';
  }
  append_key(out, "role");
  append_string_text(out, message.role);
  if (calls) {
    out += ',';
    append_key(out, "tool_calls");
    out += '[';
    bool first = true;
    for (const auto& block : message.content) {
      const auto* use = block.as<ContentBlock::ToolUse>();
      if (!use) continue;
      if (!first) out += ',';
      first = false;
      out += '{';
      append_key(out, "function");
      out += '{';
      append_key(out, "arguments");
      // Escaped twice on purpose: the input becomes JSON text, and that text becomes a JSON
      // string. An input of {"a":1} goes out as "{\"a\":1}".
      append_string_text(out, to_text(use->input));
      out += ',';
      append_key(out, "name");
      append_string_text(out, use->name);
      out += "},";
      append_key(out, "id");
      append_string_text(out, ids.of(*use));
      out += ',';
      append_key(out, "type");
      out += "\"function\"}";
    }
    out += ']';
  }
  out += '}';
}

// The request's messages for a conversation. Each message becomes one, except
// that an answer without content is left out (providers refuse it), and that a
// message holding tool results beside other blocks (the results of one turn given
// together) becomes one tool message per result, then one of its other blocks.
class WireMessages {
 public:
  // Each call and result goes with its wire id (tool_call_ids.hpp); a tool use in a
  // message that also holds results (no provider takes one) keeps its own.
  WireMessages(const std::vector<Message>& messages, ToolIdForm form) : ids_(messages, form) {
    // The order of the conversation is kept. A user message holding results A and B and a text
    // gives three items: tool message A, tool message B, then a user message with the text.
    for (const auto& message : messages) {
      if (message.role == "assistant" && says_nothing(message)) continue;
      bool results = false;
      for (const auto& block : message.content) results = results || block.as<ContentBlock::ToolResult>() != nullptr;
      // A result that is alone in its message needs no splitting, since convert_message and
      // append_message_text both handle it.
      if (!results || message.content.size() == 1) {
        items_.push_back({&message, nullptr});
        continue;
      }
      // The copy keeps the role and the reasoning, and takes over the blocks that aren't results,
      // in their order.
      Message rest{message.role, {}, message.reasoning_content, message.thinking_blocks};
      for (const auto& block : message.content) {
        // Results are queued while the loop runs and the rest after it, so the results go out
        // ahead of the other blocks even when a text stood before them.
        if (const auto* result = block.as<ContentBlock::ToolResult>()) items_.push_back({nullptr, result});
        else rest.content.push_back(block);
      }
      if (says_nothing(rest)) continue;
      // The item points at the copy inside `rests_`. A deque leaves its elements in place when it
      // grows at the end; a vector could move them and leave earlier items dangling.
      rests_.push_back(std::move(rest));
      items_.push_back({&rests_.back(), nullptr});
    }
  }

  size_t size() const { return items_.size(); }
  // Gives the same message as `append` for the same index, as a value and not as text.
  Json value(size_t i) const {
    const Item& item = items_[i];
    return item.result ? tool_message(*item.result, ids_) : convert_message(*item.message, ids_);
  }
  void append(BodyString& out, size_t i) const {
    const Item& item = items_[i];
    if (item.result) append_tool_message_text(out, *item.result, ids_);
    else append_message_text(out, *item.message, ids_);
  }

 private:
  // A whole message, or one tool result of a message.
  struct Item {
    // Exactly one of the two pointers is set. They point into the caller's messages or into
    // `rests_`, so the caller's list must outlive this object and stay unchanged.
    const Message* message;
    const ContentBlock::ToolResult* result;
  };
  const WireToolIds ids_;
  std::vector<Item> items_;
  std::deque<Message> rests_;  // the other blocks of split messages
};

// The text of the body's "tools" member as request_head makes it, after a comma
// ("tools" sorts after every other key of the body); empty without tools.
std::string tools_text(const ToolList& tools) {
  // Keys are written in sorted order at each level, "function" before "type" and "description"
  // before "name", to give the text that the value from request_head would have. The leading comma
  // is there because the text is joined on behind members already written.
  std::string out;
  if (tools.empty()) return out;
  out += ',';
  append_key(out, "tools");
  out += '[';
  bool first = true;
  for (const auto& tool : tools) {
    if (!first) out += ',';
    first = false;
    out += '{';
    append_key(out, "function");
    out += '{';
    append_key(out, "description");
    append_string_text(out, tool.description);
    out += ',';
    append_key(out, "name");
    append_string_text(out, tool.name);
    out += ',';
    append_key(out, "parameters");
    append_text(out, tool.parameters);
    out += "},";
    append_key(out, "type");
    out += "\"function\"}";
  }
  out += ']';
  return out;
}

// A text that isn't JSON and JSON of the wrong shape both end as the same kind of Error, with the
// reader's words as its cause.
OpenAiResponse parse_answer(const std::string& text) {
  try {
    return read_openai_response(parse_json(text));
  } catch (const JsonReadError& e) {
    // The reader quotes the answer's values.
    throw mask_held_secrets(Error(e.what()).context("Failed to parse OpenAI response"));
  }
}

}  // namespace

// Whole seconds and the remainder are counted apart, and fractions of a millisecond are cut off,
// not rounded: 1.9996 s gives 1000 + 999 = 1999. The steady clock keeps changes of the system time
// out of the figure.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds).count();
  return static_cast<uint64_t>(seconds.count()) * 1000 + static_cast<uint64_t>(nanos) / 1000000;
}

OpenAiClient::OpenAiClient(std::string key, std::string model_name)
    : api_key(std::move(key)), model(std::move(model_name)), http(default_http_client()) {
  held_key_.add(api_key);
}

OpenAiClient OpenAiClient::with_base_url(std::string url) && {
  base_url = normalize_base_url(std::move(url));
  return std::move(*this);
}

OpenAiClient OpenAiClient::with_chat_completions_path(std::string path) && {
  // Makes sure the path starts with a slash: "v1/chat" becomes "/v1/chat", a path that has one is
  // kept, and an empty path becomes "/".
  chat_completions_path = !path.empty() && path.front() == '/' ? std::move(path) : "/" + path;
  return std::move(*this);
}

// Makes everything but the conversation: "messages" is an empty array for the caller to fill.
// Settings that aren't set are left out, so the provider's defaults apply.
Json OpenAiClient::request_head(const ToolList& tools) const {
  Json body{{"model", model}, {"messages", Json::array()}};
  if (temperature) {
    double widened = static_cast<double>(*temperature);
    // JSON has no infinity or NaN, so such a temperature goes out as null. The widening is exact,
    // which lets the float's rounding show: 0.7f is sent as about 0.69999999.
    body["temperature"] = std::isfinite(widened) ? Json(widened) : Json(nullptr);
  }
  if (max_tokens) body["max_tokens"] = *max_tokens;
  if (!tools.empty()) {
    Json defs = Json::array();
    for (const auto& tool : tools)
      defs.push_back(Json{
          {"type", "function"},
          {"function", {{"name", tool.name}, {"description", tool.description}, {"parameters", tool.parameters}}}});
    body["tools"] = std::move(defs);
  }
  return body;
}

// The body as a Json value, without the stream members that request_text can add. The system text,
// when given, goes ahead of the conversation.
Json OpenAiClient::build_request(const std::vector<Message>& messages, const std::optional<std::string>& system,
                                 const ToolList& tools) const {
  Json body = request_head(tools);
  Json& list = body["messages"];
  if (system) list.push_back(system_message(*system));
  WireMessages wire(messages, ToolIdForm::Any);
  for (size_t i = 0; i < wire.size(); ++i) list.push_back(wire.value(i));
  return body;
}

BodyText OpenAiClient::request_text(const std::vector<Message>& messages, const std::optional<std::string>& system,
                                    const ToolList& tools, bool stream) const {
  // The tools go as text of their own: their schemas are not copied into the head.
  Json head = request_head({});
  if (stream) {
    head["stream"] = true;
    head["stream_options"] = Json{{"include_usage", true}};
  }
  // Shifts the indexes by one when there is a system text. With three wire messages the count is
  // then 4: index 0 is the system message and index 1 is wire message 0.
  const size_t offset = system ? 1 : 0;
  // The 64 allows for the keys and punctuation around the system text. The hint is summed over the
  // original messages, before any are dropped or split, so it is an estimate.
  size_t hint = system ? system->size() + 64 : 0;
  for (const auto& message : messages) hint += json_size_hint(message);
  WireMessages wire(messages, ToolIdForm::Any);
  return write_body_text(
      head, "messages", wire.size() + offset,
      [&](BodyString& out, size_t i) {
        if (i < offset) append_text(out, system_message(*system));
        else wire.append(out, i - offset);
      },
      hint, tools_text(tools));
}

// Doesn't throw on malformed arguments, so one bad call doesn't lose the rest of the answer. Such
// a call gets an object with "__parse_error" in place of its arguments, holding the reader's
// message and the raw text. Blank arguments count as a call without any and give {}.
Json OpenAiClient::parse_tool_arguments(const std::string& tool_name, const std::string& arguments) {
  if (text::trim_ascii_space(arguments).empty()) return Json::object();
  try {
    return parse_json(arguments).to_value();
  } catch (const JsonReadError& e) {
    log::warn("Failed to parse tool arguments JSON for tool '{}': {}", tool_name, e.what());
    return Json{{"__parse_error", fmt::format("Malformed tool arguments: {}. Raw input: {}", e.what(), arguments)}};
  }
}

// Adds a piece to the text so far and returns just the part that is new, or nothing. It copes with
// streams that send increments and with those that send the whole text again each time: after
// "Hel", a piece "Hello" adds and returns "lo", while "p me" is simply appended.
std::optional<std::string> OpenAiClient::merge_stream_text(std::string& accumulated, const std::string& piece) {
  if (piece.empty()) return std::nullopt;
  if (accumulated.empty()) {
    accumulated = piece;
    return piece;
  }
  // A piece the text already ends with counts as a repeat. The size check comes first because the
  // subtraction would wrap around for a longer piece.
  if (piece.size() <= accumulated.size() &&
      accumulated.compare(accumulated.size() - piece.size(), piece.size(), piece) == 0)
    return std::nullopt;
  // The piece starts with all the text so far and goes on beyond it, so it is a resend and only
  // its tail is new.
  if (piece.size() > accumulated.size() && piece.compare(0, accumulated.size(), accumulated) == 0) {
    std::string rest = piece.substr(accumulated.size());
    accumulated += rest;
    return rest;
  }
  accumulated += piece;
  return piece;
}

LlmResponse OpenAiClient::to_response(const std::string& text, std::chrono::steady_clock::time_point start,
                                      const std::string& request_url) const {
  OpenAiResponse answer = parse_answer(text);
  // An answer can parse well and still hold no choice, and `front()` on an empty list would be
  // undefined behaviour.
  if (answer.choices.empty()) throw Error("No choices");
  OpenAiChoice& choice = answer.choices.front();

  LlmResponse response;
  response.message.role = "assistant";
  // An empty text adds no block, so an answer made of calls alone holds just its tool uses. When
  // there is text, it comes before the calls.
  if (choice.message.content && !choice.message.content->empty())
    response.message.content.push_back(ContentBlock{ContentBlock::Text{*choice.message.content}});
  if (choice.message.tool_calls)
    for (const auto& call : *choice.message.tool_calls)
      response.message.content.push_back(ContentBlock{ContentBlock::ToolUse{
          call.id, call.function.name, parse_tool_arguments(call.function.name, call.function.arguments)}});
  response.message.reasoning_content = choice.message.reasoning_content;
  // Without usage in the answer, a default-made record stands in, so the counts below can be read
  // without a check.
  OpenAiUsage usage = answer.usage.value_or(OpenAiUsage{});
  response.usage =
      TokenUsage{usage.prompt_tokens, usage.completion_tokens, usage.total_tokens, usage.cached_tokens(), std::nullopt};
  response.stop_reason = choice.finish_reason;
  LlmResponseMeta meta;
  meta.provider = provider_name;
  meta.request_model = model;
  meta.request_url = request_url;
  meta.response_id = answer.id;
  meta.response_model = answer.model;
  meta.response_object = answer.object;
  // Measured from the `start` that `complete` took before building the body, so it covers failed
  // attempts and the waits between them.
  meta.duration_ms = elapsed_ms(start);
  response.meta = std::move(meta);
  telemetry::record_llm_usage(usage.prompt_tokens, usage.completion_tokens, usage.total_tokens, response.stop_reason);
  return response;
}

asio::awaitable<LlmResponse> OpenAiClient::complete(SharedMessages messages, std::optional<std::string> system,
                                                    ToolList tools) {
  const auto start = std::chrono::steady_clock::now();
  // Built once and sent again on each attempt. The body, headers and URL are locals of the
  // coroutine because the lambda below refers to them, and they have to last until the retries are
  // over.
  const BodyText body = request_text(*messages, system, tools, false);
  const std::string request_url = url();
  const HeaderList headers = {{"Authorization", "Bearer " + api_key}};
  auto http_client = http;

  auto attempt = [&] { return post_once(http_client, request_url, headers, body, retry_config, "OpenAI", true); };
  auto attempts = with_retry<std::string>(retry_config, attempt);
  // Gives the answer's text once an attempt succeeds; when the retries give up, the error leaves
  // from here and to_response isn't reached.
  std::string text = co_await std::move(attempts);

  co_return to_response(text, start, request_url);
}

asio::awaitable<runtime::Receiver<StreamEvent>> OpenAiClient::complete_streaming(SharedMessages messages,
                                                                                 std::optional<std::string> system,
                                                                                 ToolList tools) {
  // Holds the URL the attempts refer to, so it may be moved into the reader only after they are
  // done.
  StreamCallInfo info{provider_name, model, url(), std::chrono::steady_clock::now()};
  const BodyText body = request_text(*messages, system, tools, true);
  const HeaderList headers = {{"Authorization", "Bearer " + api_key}};
  auto http_client = http;

  auto attempt = [&] { return post_streaming_once(http_client, info.url, headers, body, retry_config, "OpenAI"); };
  auto attempts = with_retry<ByteStream>(retry_config, attempt);
  // Waits until a stream is open, not until the answer is complete. Retrying ends here: a failure
  // later in the stream is not followed by a new request.
  ByteStream stream = co_await std::move(attempts);

  // Made only once the stream is open, so a failed connection reaches the caller as an exception
  // and not as an event.
  auto [tx, rx] = runtime::channel<StreamEvent>(kStreamEventCapacity);
  // The reader owns its sender, stream and call info, so it can go on after this coroutine has
  // returned and its locals are gone. The caller gets the receiver straight away and takes events
  // as they come.
  runtime::spawn(run_openai_reader(std::move(tx), std::move(stream), std::move(info)));
  co_return std::move(rx);
}

}  // namespace uruz
