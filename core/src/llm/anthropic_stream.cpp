/*
 * Rebuilds an Anthropic answer from its event stream while passing its pieces on as they come.
 * Bytes go through feed to the line framer, from there to handle_line, which parses a data line,
 * and on to handle_event, which updates the parser's state and appends StreamEvents. Text, tool
 * input and thinking gather in separate buffers until a block closes or the message ends, when
 * assemble turns them into the final Done. The state assumes one open tool call or thinking block
 * at a time. run_anthropic_reader drives the parser and sends its events chunk by chunk.
 */
#include "llm/anthropic_stream.hpp"

#include "json/json_node.hpp"
#include "json/json_read.hpp"
#include "llm/anthropic.hpp"
#include "llm/openai.hpp"
#include "log.hpp"
#include "runtime/runtime.hpp"
#include "telemetry/span.hpp"
#include "text/ascii_space.hpp"

namespace uruz {

using json::Presence;
using json::RecordShape;

namespace {

// The members of an event named by `shape`, in field order; throws JsonReadError
// when the event does not have them (the event is then skipped).
std::vector<const JsonNode*> members(const JsonNode& node, const RecordShape& shape) {
  // The pointers lead into `node`, so they are valid while the event is. A slot stays null if its
  // field was not met, but the shapes passed here list required fields, so callers use the result
  // without a null check.
  std::vector<const JsonNode*> out(shape.fields.size(), nullptr);
  json::read_record(
      node, shape, [&](size_t i, const JsonNode& v) { out[i] = &v; }, "type");
  return out;
}

const JsonNode& object_of(const JsonNode* node, std::string_view expecting) {
  if (!node->is_object()) json::invalid_type(*node, expecting);
  return *node;
}

std::string type_of(const JsonNode& node) {
  const JsonNode* tag = node.find("type");
  if (!tag) json::fail("missing field `type`", node.close);
  return json::read_string(*tag);
}

std::optional<std::string> opt_string(const JsonNode* node) {
  return json::read_optional<std::string>(node, json::read_string);
}

}  // namespace

AnthropicStreamParser::AnthropicStreamParser(StreamCallInfo info) : info_(std::move(info)) {}

bool AnthropicStreamParser::feed(std::string_view bytes, std::vector<StreamEvent>& out) {
  if (done_) return false;
  // The framer is a member because a network chunk can end in the middle of a line; its state has
  // to last from one call to the next.
  framer_.feed(bytes, [&](std::string_view line) { return handle_line(line, out); });
  return !done_;
}

bool AnthropicStreamParser::handle_line(std::string_view line, std::vector<StreamEvent>& out) {
  auto payload = sse_data(line);
  // Lines without data and the "[DONE]" mark are passed over and do not end the answer. That takes
  // a "message_stop" event, which sets done_.
  if (!payload || *payload == "[DONE]") return true;
  // One unreadable event must not end the stream, so its error stops here. For this to work, the
  // branches of handle_event read the values they need before they change a member; otherwise a
  // skipped event could leave half of its changes behind.
  try {
    JsonNode event = parse_json(*payload);
    if (!event.is_object()) return true;
    handle_event(event, out);
  } catch (const JsonReadError&) {
    // An event this reader cannot read is skipped.
  }
  return !done_;
}

void AnthropicStreamParser::take_first_token() {
  // Set once, by the first text or tool input. Thinking deltas do not call this, so time spent
  // thinking counts towards the first token's delay.
  if (!first_token_ms_) first_token_ms_ = elapsed_ms(info_.start);
}

// Called before a tool call opens and at the end of the message, not when a text block stops. Text
// therefore keeps its place relative to the tool calls, and neighbouring text blocks become one:
// "Hel" and "lo" give "Hello".
void AnthropicStreamParser::flush_text() {
  if (pending_text_.empty()) return;
  blocks_.push_back(ContentBlock{ContentBlock::Text{std::move(pending_text_)}});
  pending_text_.clear();
}

void AnthropicStreamParser::finish_tool() {
  Json input;
  const std::string_view rest = text::trim_ascii_space(tool_input_);
  // A tool without arguments may stream no input at all, and an empty text is not valid JSON, so
  // it becomes {}. Otherwise the joined fragments are parsed, for example {"a": and 1} as {"a":1}.
  if (rest.empty()) {
    input = Json::object();
  } else {
    try {
      input = parse_json(tool_input_).to_value();
    } catch (const JsonReadError& e) {
      log::warn("Failed to parse tool input JSON for tool '{}': {}", tool_name_, e.what());
      // Malformed input still yields a tool call, with the error and the raw text as its input.
      // This catch keeps the error from reaching handle_line, which would drop the event and leave
      // the call out of the answer.
      input =
          Json{{"__parse_error", fmt::format("Malformed tool arguments: {}. Raw input: {}", e.what(), tool_input_)}};
    }
  }
  blocks_.push_back(ContentBlock{ContentBlock::ToolUse{tool_id_, tool_name_, std::move(input)}});
  // An empty tool_id_ means that no tool call is open, and content_block_stop relies on it.
  // Without this, the stop of a following text block would add the same call again.
  tool_id_.clear();
  tool_name_.clear();
  tool_input_.clear();
}

void AnthropicStreamParser::handle_event(const JsonNode& event, std::vector<StreamEvent>& out) {
  const std::string type = type_of(event);
  if (type == "message_start") {
    static const RecordShape& shape = *new RecordShape{"struct MessageStart", {{"message"}}};
    static const RecordShape& message_shape = *new RecordShape{
        "struct AnthropicMessageStart",
        {{"id", Presence::Optional}, {"model", Presence::Optional}, {"type", Presence::Optional}, {"usage"}}};
    const JsonNode& message = object_of(members(event, shape)[0], "struct AnthropicMessageStart");
    std::vector<const JsonNode*> m(4, nullptr);
    json::read_record(message, message_shape, [&](size_t i, const JsonNode& v) { m[i] = &v; });
    static const RecordShape& usage_shape = *new RecordShape{"struct AnthropicUsage",
                                                             {{"input_tokens"},
                                                              {"output_tokens"},
                                                              {"cache_read_input_tokens", Presence::Optional},
                                                              {"cache_creation_input_tokens", Presence::Optional}}};
    uint64_t input_tokens = 0;
    // Only the input count is kept, as the output count comes with "message_delta". The other
    // members are still read to check them: a wrong type there skips the whole event.
    json::read_record(*m[3], usage_shape, [&](size_t i, const JsonNode& v) {
      if (i == 0) input_tokens = json::read_u64(v);
      else if (i == 1) json::read_u64(v);
      else json::read_optional<uint64_t>(&v, json::read_u64);
    });
    auto id = opt_string(m[0]), model = opt_string(m[1]), object = opt_string(m[2]);
    // The assignments start here, after the last read that can throw.
    prompt_tokens_ = input_tokens;
    response_id_ = std::move(id);
    response_model_ = std::move(model);
    response_object_ = std::move(object);
  } else if (type == "content_block_start") {
    static const RecordShape& shape = *new RecordShape{"struct ContentBlockStart", {{"index"}, {"content_block"}}};
    auto m = members(event, shape);
    // The index is checked but not used, as blocks are taken to arrive one after another.
    // Interleaved blocks would need buffers per index.
    json::read_u64(*m[0]);
    const JsonNode& block = object_of(m[1], "internally tagged enum AnthropicContentBlock");
    const std::string kind = type_of(block);
    if (kind == "tool_use") {
      static const RecordShape& use_shape =
          *new RecordShape{"struct variant AnthropicContentBlock::ToolUse", {{"id"}, {"name"}, {"input"}}};
      std::vector<const JsonNode*> u(3, nullptr);
      json::read_record(
          block, use_shape, [&](size_t i, const JsonNode& v) { u[i] = &v; }, "type");
      std::string id = json::read_string(*u[0]);
      std::string name = json::read_string(*u[1]);
      auto initial = AnthropicClient::initial_tool_input_json(u[2]->to_value());
      // Comes after the reads that can throw and before the tool's state is set, so that text
      // streamed earlier lands in blocks_ ahead of this call.
      flush_text();
      tool_id_ = std::move(id);
      tool_name_ = std::move(name);
      tool_input_ = initial.value_or("");
      out.push_back(StreamEvent{StreamEvent::ToolUseStart{tool_id_, tool_name_}});
      // Input given with the block's start is sent as a first fragment, so a consumer that joins
      // the fragments gets the same text as tool_input_.
      if (!tool_input_.empty()) {
        take_first_token();
        out.push_back(StreamEvent{StreamEvent::ToolUseInputDelta{tool_input_}});
      }
    } else if (kind == "thinking" || kind == "redacted_thinking") {
      // Kept verbatim (its deltas fill a thinking block) so it can be sent back.
      open_thinking_ = block.to_value();
    }
  } else if (type == "content_block_delta") {
    static const RecordShape& shape = *new RecordShape{"struct ContentBlockDelta", {{"index"}, {"delta"}}};
    auto m = members(event, shape);
    json::read_u64(*m[0]);
    const JsonNode& delta = object_of(m[1], "internally tagged enum AnthropicDelta");
    const std::string kind = type_of(delta);
    // The shape is built per call, not static, because its field name changes with the kind of
    // delta. A missing or non-string field throws before the caller changes anything.
    auto field = [&](std::string_view name) {
      const RecordShape s{"struct AnthropicDelta", {{name}}};
      std::string value;
      json::read_record(
          delta, s, [&](size_t, const JsonNode& v) { value = json::read_string(v); }, "type");
      return value;
    };
    if (kind == "text_delta") {
      std::string text = field("text");
      take_first_token();
      // The copy into the buffer must come before the move into the event, which empties `text`.
      // The same holds for `piece` below.
      pending_text_ += text;
      out.push_back(StreamEvent{StreamEvent::TextDelta{std::move(text)}});
    } else if (kind == "input_json_delta") {
      std::string piece = field("partial_json");
      take_first_token();
      tool_input_ += piece;
      out.push_back(StreamEvent{StreamEvent::ToolUseInputDelta{std::move(piece)}});
    } else if (kind == "thinking_delta" && open_thinking_) {
      // Thinking goes into the stored block and produces no event. Its pieces are appended, so
      // "Let" and " me" give "Let me", while a signature replaces the earlier value.
      std::string piece = field("thinking");
      (*open_thinking_)["thinking"] = (*open_thinking_).value("thinking", "") + piece;
    } else if (kind == "signature_delta" && open_thinking_) {
      (*open_thinking_)["signature"] = field("signature");
    }
  } else if (type == "content_block_stop") {
    static const RecordShape& shape = *new RecordShape{"struct ContentBlockStop", {{"index"}}};
    json::read_u64(*members(event, shape)[0]);
    // The stop event does not say what kind of block ended, so the open state decides. When a text
    // block ends neither is open, and its text stays pending for flush_text.
    if (open_thinking_) {
      thinking_.push_back(std::move(*open_thinking_));
      open_thinking_.reset();
    } else if (!tool_id_.empty()) {
      finish_tool();
    }
  } else if (type == "message_delta") {
    static const RecordShape& shape = *new RecordShape{"struct MessageDelta", {{"delta"}, {"usage"}}};
    auto m = members(event, shape);
    static const RecordShape& delta_shape = *new RecordShape{"struct AnthropicMessageDeltaData", {{"stop_reason"}}};
    static const RecordShape& usage_shape = *new RecordShape{"struct AnthropicOutputUsage", {{"output_tokens"}}};
    std::string stop;
    uint64_t output = 0;
    json::read_record(*m[0], delta_shape, [&](size_t, const JsonNode& v) { stop = json::read_string(v); });
    json::read_record(*m[1], usage_shape, [&](size_t, const JsonNode& v) { output = json::read_u64(v); });
    stop_reason_ = std::move(stop);
    // Assigned, not added: a later "message_delta" replaces the count of an earlier one. With 25
    // prompt tokens from "message_start" and an output of 12, the total is 37.
    completion_tokens_ = output;
    total_tokens_ = prompt_tokens_ + completion_tokens_;
  } else if (type == "message_stop") {
    assemble(out);
    done_ = true;
  }
  // "ping", "error" and kinds this reader does not know: nothing.
}

void AnthropicStreamParser::assemble(std::vector<StreamEvent>& out) {
  // Text after the last tool call is still pending here and has to join blocks_ before they are
  // moved into the response.
  flush_text();
  telemetry::record_llm_usage(prompt_tokens_, completion_tokens_, total_tokens_, stop_reason_);
  LlmResponse response;
  response.message.role = "assistant";
  response.message.content = std::move(blocks_);
  blocks_.clear();
  if (!thinking_.empty()) response.message.thinking_blocks = std::move(thinking_);
  thinking_.clear();
  response.usage = TokenUsage{prompt_tokens_, completion_tokens_, total_tokens_, std::nullopt, std::nullopt};
  response.stop_reason = stop_reason_;
  LlmResponseMeta meta;
  meta.provider = info_.provider;
  meta.request_model = info_.model;
  meta.request_url = info_.url;
  meta.response_id = response_id_;
  meta.response_model = response_model_;
  meta.response_object = response_object_;
  meta.first_token_ms = first_token_ms_;
  meta.duration_ms = elapsed_ms(info_.start);
  response.meta = std::move(meta);
  out.push_back(StreamEvent{StreamEvent::Done{std::move(response)}});
}

// The arguments are taken by value so that they live in the coroutine's frame, since the function
// that spawned it returns at once. When the coroutine ends, `tx` is destroyed, and that closes the
// channel.
asio::awaitable<void> run_anthropic_reader(runtime::Sender<StreamEvent> tx, ByteStream stream, StreamCallInfo info) {
  AnthropicStreamParser parser(std::move(info));
  std::vector<StreamEvent> events;
  while (true) {
    std::optional<StreamItem> item = co_await stream.next();
    if (!item) co_return;  // ended before "message_stop": no Done
    // A broken stream is logged here and not sent on; the consumer notices it by the missing Done.
    if (auto* error = std::get_if<Error>(&*item)) {
      log::error("{}", error->message());
      co_return;
    }
    // The result is kept until the events are sent, because the chunk with "message_stop" returns
    // false and also carries Done. Leaving at once would lose it.
    const bool more = parser.feed(std::get<std::string>(*item), events);
    // A chunk's events go on together: one hand-over, not one per event. Once the
    // receiver is gone the reading stops; dropping the stream releases the connection.
    if (!events.empty() && !co_await tx.send_many_unless_closed(std::move(events))) co_return;
    // The vector may have been moved from; clearing gives it a known empty state for the next
    // chunk.
    events.clear();
    if (!more) co_return;
  }
}

}  // namespace uruz
