// The conversation model: a conversation is a list of `Message`s, each an ordered
// list of `ContentBlock`s (text, images, tool calls asked for by the model, and
// their results). Plain values: copies share nothing; any thread may use them.
//
// The JSON form is one for every place these records leave memory (session files,
// the host's history, the Anthropic request body). Written straight to text, a
// record lists its members in declared order; converted to a `Json` value, its
// members are sorted by key like any other value. Reading accepts members in any
// order (or the array form) and throws JsonReadError with the reader's texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.hpp"

namespace uruz {

class JsonNode;

// An image carried inline: `type` is "base64" whenever the engine builds one.
struct ImageSource {
  std::string type;
  std::string media_type;
  std::string data;  // Base64 text of the image's bytes
};

// One item of a tool result's list: a text or an image.
struct ToolResultContent {
  struct Text {
    std::string text;
  };
  struct Image {
    ImageSource source;
  };
  std::variant<Text, Image> value;
};

// A tool result's content: one text (a JSON string) or a list of items (an array).
struct ToolResultContentField {
  std::variant<std::string, std::vector<ToolResultContent>> value;
};

// One block of a message, named in JSON by its "type" member.
struct ContentBlock {
  struct Text {
    std::string text;
  };
  struct Image {
    ImageSource source;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    Json input;
  };
  struct ToolResult {
    std::string tool_use_id;
    ToolResultContentField content;
    std::optional<bool> is_error;
  };
  std::variant<Text, Image, ToolUse, ToolResult> value;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }
};

// Raw image bytes handed in by a caller or a tool.
struct Attachment {
  std::string data;  // bytes
  std::string media_type;

  // An image block with the "base64" source of these bytes.
  ContentBlock to_content_block() const;
};

struct Message {
  std::string role;  // "user" or "assistant"; not validated
  std::vector<ContentBlock> content;
  std::optional<std::string> reasoning_content;
  // Provider thinking blocks of an assistant answer, kept verbatim so they can be
  // sent back on the next turn; only the Anthropic client reads or writes them.
  std::optional<std::vector<Json>> thinking_blocks;

  static Message user(std::string text);
  // One image block per attachment, then the text block (also when it is empty).
  static Message user_with_attachments(std::string text, const std::vector<Attachment>& attachments);
  static Message tool_result(std::string tool_use_id, std::string content, bool is_error);
  // The content is always the list form: the text item, then one image per attachment.
  static Message tool_result_with_images(std::string tool_use_id, std::string content,
                                         const std::vector<Attachment>& attachments, bool is_error);

  // The texts of the text blocks, joined with nothing between them.
  std::string text() const;
};

// What the model is told about one tool.
struct ToolDefinition {
  std::string name;
  std::string description;
  Json parameters;  // JSON Schema of the arguments
};

// One tool call asked for by the model.
struct ToolCall {
  std::string id;
  std::string name;
  Json args;
};

// About the length of the message's JSON text (escapes not counted), for
// reserving room before it is written.
size_t json_size_hint(const Message& message);

// Standard Base64 with padding and no line breaks.
std::string base64_encode(std::string_view bytes);

void to_json(OrderedJson& out, const ImageSource& source);
void to_json(OrderedJson& out, const ToolResultContent& item);
void to_json(OrderedJson& out, const ToolResultContentField& field);
void to_json(OrderedJson& out, const ContentBlock& block);
void to_json(OrderedJson& out, const Message& message);
void to_json(Json& out, const ImageSource& source);
void to_json(Json& out, const ToolResultContent& item);
void to_json(Json& out, const ToolResultContentField& field);
void to_json(Json& out, const ContentBlock& block);
void to_json(Json& out, const Message& message);

ImageSource read_image_source(const JsonNode& node);
ToolResultContent read_tool_result_content(const JsonNode& node);
ToolResultContentField read_tool_result_content_field(const JsonNode& node);
ContentBlock read_content_block(const JsonNode& node);
Message read_message(const JsonNode& node);
// A JSON array of messages, in array order; one bad message refuses the whole list.
std::vector<Message> read_history(const JsonNode& node);

// Reading from text; errors end with " at line L column C".
Message message_from_json_text(std::string_view text);
std::vector<Message> history_from_json_text(std::string_view text);

}  // namespace uruz
