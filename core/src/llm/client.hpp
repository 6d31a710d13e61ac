// The model interface everything above the model layer talks to. Implementations
// are immutable once built, held by std::shared_ptr and called from any number of
// tasks at once.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "llm/message.hpp"
#include "llm/response.hpp"
#include "llm/shared_messages.hpp"
#include "llm/tool_list.hpp"
#include "runtime/channel.hpp"

namespace uruz {

// Whether no block of a message holds anything: no blocks, or only empty texts (an
// empty answer of the model). Providers refuse such a message in a request, so the
// clients leave answers like it out.
inline bool says_nothing(const Message& message) {
  for (const auto& block : message.content) {
    const auto* text = block.as<ContentBlock::Text>();
    if (!text || !text->text.empty()) return false;
  }
  return true;
}

// One item of a streamed answer; `Done` comes last and carries the whole answer.
struct StreamEvent {
  struct TextDelta {
    std::string text;
  };
  struct ToolUseStart {
    std::string id;
    std::string name;
  };
  struct ToolUseInputDelta {
    std::string text;  // the next fragment of the current tool call's input JSON
  };
  struct Done {
    LlmResponse response;
  };
  std::variant<TextDelta, ToolUseStart, ToolUseInputDelta, Done> value;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* as() {
    return std::get_if<T>(&value);
  }
};

// Events a streamed call buffers before its reader waits for the consumer.
inline constexpr size_t kStreamEventCapacity = 100;

class LlmClient {
 public:
  virtual ~LlmClient() = default;

  // One answer. The system prompt travels beside the messages; `tools` may be empty.
  // Throws Error. The messages are read while the request is built; no reference to
  // them is kept once the call has completed.
  virtual boost::asio::awaitable<LlmResponse> complete(SharedMessages messages, std::optional<std::string> system,
                                                       ToolList tools) = 0;

  // The receiving end of a channel (capacity 100) that a reader task of the client
  // fills. Throws Error only while the request is set up; a consumer that sees the
  // channel close without `Done` has an incomplete answer.
  virtual boost::asio::awaitable<runtime::Receiver<StreamEvent>> complete_streaming(SharedMessages messages,
                                                                                    std::optional<std::string> system,
                                                                                    ToolList tools) = 0;
};

}  // namespace uruz
