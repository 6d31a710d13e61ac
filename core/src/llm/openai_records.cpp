/*
 * Turns the JSON of a chat-completions answer into plain records. A whole answer is read from a
 * parsed node tree, while a stream chunk is read from its text as the reader moves along it. The
 * two functions at the end are the entry points; the small readers above them each take one JSON
 * object and hand nested objects to one another. In each reader `json::read_record` calls back
 * with a member's position in the shape, so the order of the shape's list and the branches on `i`
 * must change together. Nothing here catches a JsonReadError: one bad nested value gives up the
 * whole record.
 */
#include "llm/openai_records.hpp"

#include "json/json_node.hpp"
#include "json/json_read.hpp"
#include "json/json_text_reader.hpp"

namespace uruz {

using json::Presence;
using json::RecordShape;
using json::TextValue;

namespace {

// The node form takes a pointer and the text form below takes the value itself; the two overloads
// let the record readers look alike on both paths.
std::optional<std::string> opt_string(const JsonNode& v) {
  return json::read_optional<std::string>(&v, json::read_string);
}

OpenAiFunction read_function(const JsonNode& node) {
  // Built on the first call and deliberately never freed, so the shape stays valid even for a read
  // that runs while static objects are being destroyed at exit. The other readers hold their
  // shapes the same way.
  static const RecordShape& shape = *new RecordShape{"struct OpenAiFunction", {{"name"}, {"arguments"}}};
  OpenAiFunction out;
  json::read_record(node, shape, [&](size_t i, const JsonNode& v) {
    // `i` is the place in the shape: "name" arrives as 0, "arguments" as 1. The plain `else` takes
    // everything but 0, so a third member would need its own branch.
    if (i == 0) out.name = json::read_string(v);
    else out.arguments = json::read_string(v);
  });
  return out;
}

OpenAiToolCall read_tool_call(const JsonNode& node) {
  // Neither member is Defaulted: a finished call has to bring its id and its function, unlike the
  // streamed fragments further down.
  static const RecordShape& shape = *new RecordShape{"struct OpenAiToolCall", {{"id"}, {"function"}}};
  OpenAiToolCall out;
  json::read_record(node, shape, [&](size_t i, const JsonNode& v) {
    if (i == 0) out.id = json::read_string(v);
    else out.function = read_function(v);
  });
  return out;
}

OpenAiPromptTokensDetails read_details(const JsonNode& node) {
  static const RecordShape& shape =
      *new RecordShape{"struct OpenAiPromptTokensDetails", {{"cached_tokens", Presence::Defaulted}}};
  OpenAiPromptTokensDetails out;
  // The shape has a single member, so the position is not looked at.
  json::read_record(node, shape, [&](size_t, const JsonNode& v) {
    out.cached_tokens = json::read_optional<uint64_t>(&v, json::read_u64);
  });
  return out;
}

OpenAiUsage read_openai_usage(const JsonNode& node) {
  static const RecordShape& shape = *new RecordShape{"struct OpenAiUsage",
                                                     {{"prompt_tokens", Presence::Defaulted},
                                                      {"completion_tokens", Presence::Defaulted},
                                                      {"total_tokens", Presence::Defaulted},
                                                      {"prompt_tokens_details", Presence::Defaulted}}};
  OpenAiUsage out;
  json::read_record(node, shape, [&](size_t i, const JsonNode& v) {
    switch (i) {
      // An absent count never reaches this switch and keeps the 0 set in the struct. The three
      // counts go directly to the number reader; only the details object is read as optional, so
      // null is accepted as absent there.
      case 0: out.prompt_tokens = json::read_u64(v); break;
      case 1: out.completion_tokens = json::read_u64(v); break;
      case 2: out.total_tokens = json::read_u64(v); break;
      case 3: out.prompt_tokens_details = json::read_optional<OpenAiPromptTokensDetails>(&v, read_details); break;
    }
  });
  return out;
}

OpenAiMessage read_message_record(const JsonNode& node) {
  // All members may be missing, since an answer that only calls tools can come without content.
  // Streams use this reader too, through `read_message_text`.
  static const RecordShape& shape = *new RecordShape{"struct OpenAiMessage",
                                                     {{"content", Presence::Defaulted},
                                                      {"reasoning_content", Presence::Defaulted},
                                                      {"tool_calls", Presence::Defaulted}}};
  OpenAiMessage out;
  json::read_record(node, shape, [&](size_t i, const JsonNode& v) {
    switch (i) {
      case 0: out.content = opt_string(v); break;
      case 1: out.reasoning_content = opt_string(v); break;
      case 2:
        // The lambda fits the two-argument `read_list` to the one-argument reader that
        // `read_optional` expects. A null list thus ends as nullopt and not as an empty vector.
        out.tool_calls = json::read_optional<std::vector<OpenAiToolCall>>(
            &v, [](const JsonNode& list) { return json::read_list(list, read_tool_call); });
        break;
    }
  });
  return out;
}

OpenAiChoice read_choice(const JsonNode& node) {
  // A choice without a message is refused; a missing finish reason is accepted.
  static const RecordShape& shape =
      *new RecordShape{"struct OpenAiChoice", {{"message"}, {"finish_reason", Presence::Defaulted}}};
  OpenAiChoice out;
  json::read_record(node, shape, [&](size_t i, const JsonNode& v) {
    if (i == 0) out.message = read_message_record(v);
    else out.finish_reason = opt_string(v);
  });
  return out;
}

// The stream chunks are read straight from the text: no node tree per chunk.

std::optional<std::string> opt_string(const TextValue& v) {
  return json::read_optional<std::string>(v, json::read_text_string);
}

OpenAiFunctionDelta read_function_delta(const TextValue& value) {
  // Both are optional because a call arrives in pieces: typically the name comes once, in the
  // first fragment, and later fragments bring only more argument text.
  static const RecordShape& shape = *new RecordShape{
      "struct OpenAiFunctionDelta", {{"name", Presence::Defaulted}, {"arguments", Presence::Defaulted}}};
  OpenAiFunctionDelta out;
  json::read_record(value, shape, [&](size_t i, const TextValue& v) {
    if (i == 0) out.name = opt_string(v);
    else out.arguments = opt_string(v);
  });
  return out;
}

OpenAiToolCallDelta read_tool_call_delta(const TextValue& value) {
  // The index is the one required member: the stream parser uses it as the key under which the
  // fragments of a call are joined, so a fragment without it could not be placed.
  static const RecordShape& shape = *new RecordShape{
      "struct OpenAiToolCallDelta", {{"index"}, {"id", Presence::Defaulted}, {"function", Presence::Defaulted}}};
  OpenAiToolCallDelta out;
  json::read_record(value, shape, [&](size_t i, const TextValue& v) {
    switch (i) {
      case 0: out.index = json::read_text_u64(v); break;
      case 1: out.id = opt_string(v); break;
      case 2: out.function = json::read_optional<OpenAiFunctionDelta>(v, read_function_delta); break;
    }
  });
  return out;
}

OpenAiDelta read_delta(const TextValue& value) {
  // The same member names as a whole message, but the tool calls are fragments and need their own
  // reader.
  static const RecordShape& shape = *new RecordShape{"struct OpenAiDelta",
                                                     {{"content", Presence::Defaulted},
                                                      {"reasoning_content", Presence::Defaulted},
                                                      {"tool_calls", Presence::Defaulted}}};
  OpenAiDelta out;
  json::read_record(value, shape, [&](size_t i, const TextValue& v) {
    switch (i) {
      case 0: out.content = opt_string(v); break;
      case 1: out.reasoning_content = opt_string(v); break;
      case 2:
        // Here `v` is passed as it is, not by address as in the node version.
        out.tool_calls = json::read_optional<std::vector<OpenAiToolCallDelta>>(
            v, [](const TextValue& list) { return json::read_list(list, read_tool_call_delta); });
        break;
    }
  });
  return out;
}

// Rare in a stream: a whole message and the usage are read as nodes.
OpenAiMessage read_message_text(const TextValue& value) { return read_message_record(json::read_text_node(value)); }
// Builds a tree for this one value only, so the node readers above serve both paths and the rules
// for these records stay in one place.
OpenAiUsage read_openai_usage_text(const TextValue& value) { return read_openai_usage(json::read_text_node(value)); }

OpenAiStreamChoice read_stream_choice(const TextValue& value) {
  // Nothing is required: a closing chunk may carry just a finish reason, and some endpoints send a
  // whole message where others send a delta.
  static const RecordShape& shape = *new RecordShape{
      "struct OpenAiStreamChoice",
      {{"message", Presence::Defaulted}, {"delta", Presence::Defaulted}, {"finish_reason", Presence::Defaulted}}};
  OpenAiStreamChoice out;
  json::read_record(value, shape, [&](size_t i, const TextValue& v) {
    switch (i) {
      case 0: out.message = json::read_optional<OpenAiMessage>(v, read_message_text); break;
      case 1: out.delta = json::read_optional<OpenAiDelta>(v, read_delta); break;
      case 2: out.finish_reason = opt_string(v); break;
    }
  });
  return out;
}

}  // namespace

OpenAiResponse read_openai_response(const JsonNode& node) {
  // "choices" is the only required member, so a JSON object without it, such as a bare error
  // object, does not pass as an answer.
  static const RecordShape& shape = *new RecordShape{"struct OpenAiResponse",
                                                     {{"id", Presence::Defaulted},
                                                      {"object", Presence::Defaulted},
                                                      {"model", Presence::Defaulted},
                                                      {"choices"},
                                                      {"usage", Presence::Defaulted}}};
  OpenAiResponse out;
  json::read_record(node, shape, [&](size_t i, const JsonNode& v) {
    switch (i) {
      case 0: out.id = opt_string(v); break;
      case 1: out.object = opt_string(v); break;
      case 2: out.model = opt_string(v); break;
      case 3: out.choices = json::read_list(v, read_choice); break;
      case 4: out.usage = json::read_optional<OpenAiUsage>(&v, read_openai_usage); break;
    }
  });
  return out;
}

// Every text member is stored as a std::string of its own, so the result does not depend on `text`
// once the call returns.
OpenAiStreamChunk read_openai_stream_chunk(std::string_view text) {
  static const RecordShape& shape = *new RecordShape{"struct OpenAiStreamChunk",
                                                     {{"id", Presence::Defaulted},
                                                      {"object", Presence::Defaulted},
                                                      {"model", Presence::Defaulted},
                                                      {"choices"},
                                                      {"usage", Presence::Defaulted}}};
  OpenAiStreamChunk out;
  JsonTextReader reader(text);
  reader.skip_ws();
  // The value refers to the local reader and its position, so members are consumed in the order
  // they stand in the text, and each callback has to read its value before the next member can be
  // reached.
  json::read_record(TextValue{&reader, 0}, shape, [&](size_t i, const TextValue& v) {
    switch (i) {
      case 0: out.id = opt_string(v); break;
      case 1: out.object = opt_string(v); break;
      case 2: out.model = opt_string(v); break;
      case 3: out.choices = json::read_list(v, read_stream_choice); break;
      case 4: out.usage = json::read_optional<OpenAiUsage>(v, read_openai_usage_text); break;
    }
  });
  // Text left over after the object refuses the payload, so two objects run together are not taken
  // for one chunk.
  reader.expect_end();
  return out;
}

}  // namespace uruz
