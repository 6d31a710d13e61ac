// The reader of an Anthropic streamed answer. `AnthropicStreamParser` is its core
// (bytes in, `StreamEvent`s out, no I/O); `run_anthropic_reader` feeds it from a
// byte stream and sends its events, waiting for room. It stops at "message_stop",
// when the receiver is gone, or when the stream ends; a stream that ends or
// breaks before "message_stop" closes the channel without `Done`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "llm/client.hpp"
#include "llm/openai_stream.hpp"
#include "net/http_transport.hpp"
#include "net/sse.hpp"

namespace uruz {

class JsonNode;

class AnthropicStreamParser {
 public:
  explicit AnthropicStreamParser(StreamCallInfo info);

  // Appends the events these bytes complete to `out`. Returns false once
  // "message_stop" has come: nothing more is read.
  bool feed(std::string_view bytes, std::vector<StreamEvent>& out);
  bool done() const { return done_; }

 private:
  bool handle_line(std::string_view line, std::vector<StreamEvent>& out);
  void handle_event(const JsonNode& event, std::vector<StreamEvent>& out);
  void flush_text();
  void finish_tool();
  void take_first_token();
  void assemble(std::vector<StreamEvent>& out);

  StreamCallInfo info_;
  SseFramer framer_;
  std::vector<ContentBlock> blocks_;
  std::vector<Json> thinking_;
  std::string pending_text_;
  std::string tool_id_, tool_name_, tool_input_;
  std::optional<Json> open_thinking_;  // a thinking block being streamed
  uint64_t prompt_tokens_ = 0, completion_tokens_ = 0, total_tokens_ = 0;
  std::optional<std::string> stop_reason_;
  std::optional<std::string> response_id_, response_model_;
  std::optional<std::string> response_object_ = std::string("message");
  std::optional<uint64_t> first_token_ms_;
  bool done_ = false;
};

boost::asio::awaitable<void> run_anthropic_reader(runtime::Sender<StreamEvent> tx, ByteStream stream,
                                                  StreamCallInfo info);

}  // namespace uruz
