// The reader of an OpenAI-compatible streamed answer. `OpenAiStreamParser` is its
// core: bytes in, `StreamEvent`s out, with no I/O (so it can be fed any split of
// a stream). `run_openai_reader` is the task that feeds it from a byte stream and
// sends its events, waiting for room; it stops after "[DONE]", when the receiver
// is gone, or when the stream ends. A stream cut off by a transport error ends
// without `Done`, and so does a body that ends at the connection's close with no
// sign of a complete answer (no "[DONE]", no finish reason, no usage): such an end
// cannot be told from a lost connection. One task owns a parser.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "llm/client.hpp"
#include "net/http_transport.hpp"
#include "net/sse.hpp"

namespace uruz {

struct OpenAiStreamChunk;

// What a reader knows about its call.
struct StreamCallInfo {
  std::string provider;
  std::string model;
  std::string url;
  std::chrono::steady_clock::time_point start;
};

class OpenAiStreamParser {
 public:
  explicit OpenAiStreamParser(StreamCallInfo info);

  // Appends the events these bytes complete to `out`. Returns false once "[DONE]"
  // has come: nothing more is read.
  bool feed(std::string_view bytes, std::vector<StreamEvent>& out);
  // The stream ended cleanly without "[DONE]": reads an unframed remainder and
  // sends the response gathered so far, if any chunk was read. With
  // `end_may_be_cut` (the body ended at the connection's close) the response is
  // sent only when a chunk carried a finish reason or usage; otherwise the end
  // is logged as a stream error and nothing is sent.
  void finish(std::vector<StreamEvent>& out, bool end_may_be_cut = false);
  bool done() const { return done_; }

 private:
  struct ToolEntry {
    std::string id, name, arguments;
  };
  bool handle_line(std::string_view line, std::vector<StreamEvent>& out);
  void handle_chunk(OpenAiStreamChunk& chunk, std::vector<StreamEvent>& out);
  void take_first_token();
  void assemble(std::vector<StreamEvent>& out);

  StreamCallInfo info_;
  SseFramer framer_;
  std::string text_;
  std::string reasoning_;
  std::map<uint64_t, ToolEntry> tools_;
  uint64_t prompt_tokens_ = 0, completion_tokens_ = 0, total_tokens_ = 0;
  std::optional<uint64_t> cached_tokens_;
  std::optional<std::string> stop_reason_;
  std::optional<std::string> response_id_, response_model_, response_object_;
  std::optional<uint64_t> first_token_ms_;
  bool done_ = false;
  bool chunk_read_ = false;
  bool end_marked_ = false;  // a chunk carried a finish reason or usage
};

boost::asio::awaitable<void> run_openai_reader(runtime::Sender<StreamEvent> tx, ByteStream stream, StreamCallInfo info);

}  // namespace uruz
