/*
 * Turns the bytes of a streamed chat completion into StreamEvents and sends them down a channel.
 * `run_openai_reader` feeds each piece of the body to one parser, which cuts it into lines, reads
 * the data payloads as chunks and emits text and tool deltas while also collecting them.
 * `assemble` builds the closing Done event from what was collected, either at [DONE] or from
 * `finish` when the body ends without it. A parser serves one answer: once `done_` is set, `feed`
 * and `finish` add nothing more.
 */
#include "llm/openai_stream.hpp"

#include "held_secrets.hpp"
#include "json/json_node.hpp"
#include "llm/openai.hpp"
#include "llm/openai_records.hpp"
#include "log.hpp"
#include "runtime/runtime.hpp"
#include "telemetry/span.hpp"
#include "text/ascii_space.hpp"

namespace uruz {

namespace {

// An unreadable payload becomes nullopt, so `handle_line` skips it and the stream goes on. Other
// exceptions pass through.
std::optional<OpenAiStreamChunk> read_chunk(std::string_view payload) {
  try {
    return read_openai_stream_chunk(payload);
  } catch (const JsonReadError&) {
    return std::nullopt;
  }
}

// The first `count` characters of UTF-8 text.
std::string_view first_chars(std::string_view s, size_t count) {
  size_t i = 0;
  // Bytes of the form 10xxxxxx continue a character, so the cut never falls inside one. With "é!"
  // (C3 A9 21) and a count of 1, `i` steps over C3, then over A9, and two bytes are returned.
  for (size_t n = 0; i < s.size() && n < count; ++n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

}  // namespace

OpenAiStreamParser::OpenAiStreamParser(StreamCallInfo info) : info_(std::move(info)) {}

// Appends to `out` without clearing it. False means [DONE] has been seen; events added by that
// same call still have to be sent.
bool OpenAiStreamParser::feed(std::string_view bytes, std::vector<StreamEvent>& out) {
  if (done_) return false;
  framer_.feed(bytes, [&](std::string_view line) { return handle_line(line, out); });
  return !done_;
}

bool OpenAiStreamParser::handle_line(std::string_view line, std::vector<StreamEvent>& out) {
  auto payload = sse_data(line);
  if (!payload) return true;
  if (*payload == "[DONE]") {
    done_ = true;
    assemble(out);
    return false;
  }
  auto chunk = read_chunk(*payload);
  if (chunk) {
    // Set only for a payload that could be read; `finish` uses it to tell an answer without [DONE]
    // from a body that was no answer at all.
    chunk_read_ = true;
    handle_chunk(*chunk, out);
  }
  return true;
}

void OpenAiStreamParser::take_first_token() {
  if (!first_token_ms_) first_token_ms_ = elapsed_ms(info_.start);
}

void OpenAiStreamParser::handle_chunk(OpenAiStreamChunk& chunk, std::vector<StreamEvent>& out) {
  // The first value seen wins for the id, model and object, while the usage below is replaced by
  // each later report, not summed.
  if (!response_id_ && chunk.id) response_id_ = chunk.id;
  if (!response_model_ && chunk.model) response_model_ = chunk.model;
  if (!response_object_ && chunk.object) response_object_ = chunk.object;
  if (chunk.usage) {
    end_marked_ = true;
    prompt_tokens_ = chunk.usage->prompt_tokens;
    completion_tokens_ = chunk.usage->completion_tokens;
    total_tokens_ = chunk.usage->total_tokens;
    cached_tokens_ = chunk.usage->cached_tokens();
  }
  // A usage report often comes in a last chunk with no choices, so it has to be taken before this
  // return.
  if (chunk.choices.empty()) return;
  // Only the first choice is followed.
  OpenAiStreamChoice& choice = chunk.choices.front();
  if (choice.finish_reason) {
    end_marked_ = true;
    stop_reason_ = std::move(choice.finish_reason);
  }
  // If a chunk carries both a delta and a message text, the delta wins; using both would add the
  // same text twice.
  const bool delta_has_content = choice.delta && choice.delta->content;

  if (choice.message) {
    OpenAiMessage& message = *choice.message;
    if (message.reasoning_content) reasoning_ += *message.reasoning_content;
    if (!delta_has_content && message.content && !message.content->empty()) {
      take_first_token();
      // A message may carry the whole text so far: only what is new goes out.
      if (auto fresh = OpenAiClient::merge_stream_text(text_, *message.content))
        out.push_back(StreamEvent{StreamEvent::TextDelta{std::move(*fresh)}});
    }
    if (message.tool_calls) {
      uint64_t position = 0;
      // These calls are complete, so they replace the entry at their position (0, 1, ...) and send
      // no tool events; they show up only in Done.
      for (auto& call : *message.tool_calls)
        tools_[position++] =
            ToolEntry{std::move(call.id), std::move(call.function.name), std::move(call.function.arguments)};
    }
  }

  if (choice.delta) {
    OpenAiDelta& delta = *choice.delta;
    if (delta.reasoning_content) reasoning_ += *delta.reasoning_content;
    if (delta.content) {
      take_first_token();
      // A delta is incremental by protocol: appended as it came.
      if (!delta.content->empty()) {
        // Must come before the move below, which empties the delta's text. The tool arguments
        // further down follow the same order.
        text_ += *delta.content;
        out.push_back(StreamEvent{StreamEvent::TextDelta{std::move(*delta.content)}});
      }
    }
    if (delta.tool_calls) {
      for (auto& fragment : *delta.tool_calls) {
        // The first fragment of an index creates the entry and later ones extend it: `{"a":` and
        // then `1}` under index 0 give `{"a":1}`.
        ToolEntry& entry = tools_[fragment.index];
        // Stored before the name is handled, so ToolUseStart carries an id that came in the same
        // fragment.
        if (fragment.id) entry.id = std::move(*fragment.id);
        if (!fragment.function) continue;
        if (fragment.function->name) {
          take_first_token();
          entry.name = std::move(*fragment.function->name);
          out.push_back(StreamEvent{StreamEvent::ToolUseStart{entry.id, entry.name}});
        }
        if (fragment.function->arguments) {
          entry.arguments += *fragment.function->arguments;
          out.push_back(StreamEvent{StreamEvent::ToolUseInputDelta{std::move(*fragment.function->arguments)}});
        }
      }
    }
  }
}

void OpenAiStreamParser::assemble(std::vector<StreamEvent>& out) {
  LlmResponse response;
  response.message.role = "assistant";
  if (!text_.empty()) response.message.content.push_back(ContentBlock{ContentBlock::Text{text_}});
  // Arguments are parsed only now, when all pieces are joined. Text that is not JSON becomes a
  // `__parse_error` input, so it does not keep Done from being sent.
  for (auto& [index, entry] : tools_)
    response.message.content.push_back(ContentBlock{
        ContentBlock::ToolUse{entry.id, entry.name, OpenAiClient::parse_tool_arguments(entry.name, entry.arguments)}});
  tools_.clear();
  // Has to run before `stop_reason_` is moved into the response.
  telemetry::record_llm_usage(prompt_tokens_, completion_tokens_, total_tokens_, stop_reason_);
  if (!reasoning_.empty()) response.message.reasoning_content = std::move(reasoning_);
  reasoning_.clear();
  response.usage = TokenUsage{prompt_tokens_, completion_tokens_, total_tokens_, cached_tokens_, std::nullopt};
  response.stop_reason = std::move(stop_reason_);
  // A moved-from optional still counts as holding a value, hence the reset.
  stop_reason_.reset();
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

void OpenAiStreamParser::finish(std::vector<StreamEvent>& out, bool end_may_be_cut) {
  if (done_) return;
  // Kept in a named string because `rest` is only a view into it.
  const std::string remainder = framer_.remainder();
  const std::string_view rest = text::trim_ascii_space(remainder);
  if (!rest.empty()) {
    // An unframed body (a plain JSON answer) is read whole.
    if (auto chunk = read_chunk(rest)) {
      chunk_read_ = true;
      handle_chunk(*chunk, out);
    }
  }
  // When a close is the body's only end mark, a dropped connection looks like a normal end. A
  // finish reason or usage seen earlier shows the answer was complete; without either, no Done is
  // sent and the receiver sees the channel close, as after a read error.
  if (chunk_read_ && end_may_be_cut && !end_marked_) {
    log::error(
        "Stream error: the connection closed before the answer was complete (no [DONE], finish reason or "
        "usage) provider={} model={}",
        info_.provider, info_.model);
    return;
  }
  if (chunk_read_) {
    log::warn("OpenAI-compatible stream ended without [DONE]; finalizing buffered response provider={} model={}",
              info_.provider, info_.model);
    assemble(out);
    done_ = true;
    return;
  }
  // Masked before the cut, which could leave the start of a secret unmatched.
  const std::string trailing = mask_held_secrets(std::string(rest));
  // Reached only when no chunk could be read, so no Done is sent here either.
  log::warn("OpenAI-compatible stream ended without any parseable events provider={} model={} trailing={}",
            info_.provider, info_.model, first_chars(trailing, 400));
}

// The parameters are taken by value so that they live in the coroutine's frame across its
// suspensions.
asio::awaitable<void> run_openai_reader(runtime::Sender<StreamEvent> tx, ByteStream stream, StreamCallInfo info) {
  OpenAiStreamParser parser(std::move(info));
  std::vector<StreamEvent> events;
  while (true) {
    std::optional<StreamItem> item = co_await stream.next();
    // No item means the body ended without an error; only this way out leads to `finish`.
    if (!item) break;
    if (auto* error = std::get_if<Error>(&*item)) {
      // A cut-off answer is incomplete: the channel closes without Done.
      log::error("{}", error->message());
      co_return;
    }
    const bool more = parser.feed(std::get<std::string>(*item), events);
    // A chunk's events go on together: one hand-over, not one per event. Once the
    // receiver is gone the reading stops; dropping the stream releases the connection.
    if (!events.empty() && !co_await tx.send_many_unless_closed(std::move(events))) co_return;
    // The vector may have been moved from, so it is brought back to a known empty state before the
    // next piece.
    events.clear();
    if (!more) co_return;
  }
  // May add text from an unframed body as well as Done, so the events need one more hand-over.
  parser.finish(events, stream.ends_at_close());
  if (!events.empty()) co_await tx.send_many_unless_closed(std::move(events));
}

}  // namespace uruz
