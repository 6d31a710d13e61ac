/*
 * Builds conversation messages and turns them into JSON and back. The makers fill a Message
 * directly; writing goes through the OrderedJson overloads, nested block by block, and the Json
 * overloads sort what those produce. Reading walks a parsed JsonNode tree: a tag picks the
 * variant, then a record shape hands over the members by index. The order of entries in the tag
 * tables and shapes must therefore match the switch cases that use them. The functions share no
 * changing state: the static shapes are set up once and then only read.
 */
#include "llm/message.hpp"

#include <array>

#include <boost/beast/core/detail/base64.hpp>

#include "json/json_node.hpp"
#include "json/json_read.hpp"

namespace uruz {

using json::Presence;
using json::RecordShape;

namespace {

// read_content_block switches on a tag's position here, so "tool_use" is case 2. Moving an entry
// without moving its case would read one kind of block as another.
constexpr std::array<std::string_view, 4> kBlockTags = {"text", "image", "tool_use", "tool_result"};
// The tags of a tool result's items: position 0 is read as a text, the other as an image.
constexpr std::array<std::string_view, 2> kItemTags = {"text", "image"};

// Encodes the bytes on each call, so the result holds its own copy and the attachment can go away
// afterwards.
ImageSource image_source_of(const Attachment& attachment) {
  return ImageSource{"base64", attachment.media_type, base64_encode(attachment.data)};
}

// Joins several lambdas into one callable, so that std::visit picks the one for the alternative
// held. An alternative added to a variant without a lambda for it stops the build instead of being
// skipped at run time.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// Accepts any bytes, zero bytes included, because the length comes from the view and not from a
// terminator. Empty input gives an empty string.
std::string base64_encode(std::string_view bytes) {
  namespace b64 = boost::beast::detail::base64;
  // Room is made first because encode writes through a raw pointer and doesn't grow the string.
  // Four input bytes, for instance, need 8 characters: two groups of four, the last one padded.
  std::string out(b64::encoded_size(bytes.size()), '\0');
  // Cut to the count encode reports, so the string ends where the written text ends.
  out.resize(b64::encode(out.data(), bytes.data(), bytes.size()));
  return out;
}

ContentBlock Attachment::to_content_block() const { return ContentBlock{ContentBlock::Image{image_source_of(*this)}}; }

Message Message::user(std::string text) {
  Message m;
  m.role = "user";
  m.content.push_back(ContentBlock{ContentBlock::Text{std::move(text)}});
  return m;
}

Message Message::user_with_attachments(std::string text, const std::vector<Attachment>& attachments) {
  Message m;
  m.role = "user";
  for (const auto& attachment : attachments) m.content.push_back(attachment.to_content_block());
  m.content.push_back(ContentBlock{ContentBlock::Text{std::move(text)}});
  return m;
}

// The result goes back under the "user" role, with `tool_use_id` tying it to the call it answers.
// `is_error` is given a value even for a success, so the JSON says false and not null.
Message Message::tool_result(std::string tool_use_id, std::string content, bool is_error) {
  Message m;
  m.role = "user";
  m.content.push_back(ContentBlock{
      ContentBlock::ToolResult{std::move(tool_use_id), ToolResultContentField{std::move(content)}, is_error}});
  return m;
}

Message Message::tool_result_with_images(std::string tool_use_id, std::string content,
                                         const std::vector<Attachment>& attachments, bool is_error) {
  // Without attachments this is still a list, holding the one text item, so the JSON content is an
  // array and not a string.
  std::vector<ToolResultContent> parts;
  parts.push_back(ToolResultContent{ToolResultContent::Text{std::move(content)}});
  for (const auto& attachment : attachments)
    parts.push_back(ToolResultContent{ToolResultContent::Image{image_source_of(attachment)}});
  Message m;
  m.role = "user";
  m.content.push_back(ContentBlock{
      ContentBlock::ToolResult{std::move(tool_use_id), ToolResultContentField{std::move(parts)}, is_error}});
  return m;
}

std::string Message::text() const {
  std::string out;
  // Images, tool calls and tool results are passed over; a message without text blocks gives an
  // empty string.
  for (const auto& block : content)
    if (const auto* text = block.as<ContentBlock::Text>()) out += text->text;
  return out;
}

namespace {

// Room for names, quotes and punctuation around each value.
constexpr size_t kValueMargin = 32;

// Walks the whole value and adds up string and key lengths plus a margin for each value. For
// {"a":"bc"} that is 32 for the object, 1 for the key and 2 + 32 for the string: 67. Numbers,
// booleans and null count as a flat 32.
size_t size_hint(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return value.get_ref<const std::string&>().size() + kValueMargin;
    case Json::value_t::object: {
      size_t n = kValueMargin;
      for (auto it = value.begin(); it != value.end(); ++it) n += it.key().size() + size_hint(it.value());
      return n;
    }
    case Json::value_t::array: {
      size_t n = kValueMargin;
      for (const auto& item : value) n += size_hint(item);
      return n;
    }
    default: return kValueMargin;
  }
}

// One margin for each of the three members; the Base64 data usually outweighs the rest.
size_t size_hint(const ImageSource& source) {
  return source.type.size() + source.media_type.size() + source.data.size() + 3 * kValueMargin;
}

}  // namespace

// Adds up lengths without writing anything, so the cost is one walk over the blocks and no text is
// built. A user message "hi" gives 4 for the role plus 64, then 32 for the block and 2 for its
// text: 102. The margins make this an estimate, not a limit to rely on when writing into fixed
// room.
size_t json_size_hint(const Message& message) {
  size_t n = message.role.size() + 2 * kValueMargin;
  if (message.reasoning_content) n += message.reasoning_content->size() + kValueMargin;
  if (message.thinking_blocks)
    for (const auto& block : *message.thinking_blocks) n += size_hint(block);
  for (const auto& block : message.content) {
    n += kValueMargin;
    if (const auto* text = block.as<ContentBlock::Text>()) {
      n += text->text.size();
    } else if (const auto* image = block.as<ContentBlock::Image>()) {
      n += size_hint(image->source);
    } else if (const auto* use = block.as<ContentBlock::ToolUse>()) {
      // The input may also go out as its own text inside a string: counted twice.
      n += use->id.size() + use->name.size() + 2 * size_hint(use->input);
    } else if (const auto* result = block.as<ContentBlock::ToolResult>()) {
      n += result->tool_use_id.size();
      if (const auto* text = std::get_if<std::string>(&result->content.value)) {
        n += text->size();
      } else {
        // The other alternative is the list: each text item brings its own margin, while an
        // image's margins come from the ImageSource overload.
        for (const auto& item : std::get<std::vector<ToolResultContent>>(result->content.value)) {
          if (const auto* part = std::get_if<ToolResultContent::Text>(&item.value))
            n += part->text.size() + kValueMargin;
          else n += size_hint(std::get<ToolResultContent::Image>(item.value).source);
        }
      }
    }
  }
  return n;
}

// --- writing -----------------------------------------------------------------

void to_json(OrderedJson& out, const ImageSource& source) {
  // Starts from a new object, which drops whatever `out` held. OrderedJson keeps insertion order,
  // so the order of these assignments is the order of the members in the text.
  out = OrderedJson::object();
  out["type"] = source.type;
  out["media_type"] = source.media_type;
  out["data"] = source.data;
}

void to_json(OrderedJson& out, const ToolResultContent& item) {
  out = OrderedJson::object();
  // The "type" strings written here must stay equal to the entries of kItemTags, or a written item
  // could not be read back.
  std::visit(Overloaded{[&](const ToolResultContent::Text& t) {
                          out["type"] = "text";
                          out["text"] = t.text;
                        },
                        [&](const ToolResultContent::Image& i) {
                          out["type"] = "image";
                          out["source"] = i.source;
                        }},
             item.value);
}

// The form is kept as it is held: a text becomes a bare JSON string and a list becomes an array,
// even with no or one item. read_tool_result_content_field tells the two apart by that JSON type
// alone.
void to_json(OrderedJson& out, const ToolResultContentField& field) {
  if (const auto* text = std::get_if<std::string>(&field.value)) {
    out = *text;
    return;
  }
  out = OrderedJson::array();
  for (const auto& item : std::get<std::vector<ToolResultContent>>(field.value)) out.push_back(item);
}

void to_json(OrderedJson& out, const ContentBlock& block) {
  out = OrderedJson::object();
  // "type" goes first in each block, and its values must match kBlockTags for read_content_block
  // to recognize them.
  std::visit(Overloaded{[&](const ContentBlock::Text& t) {
                          out["type"] = "text";
                          out["text"] = t.text;
                        },
                        [&](const ContentBlock::Image& i) {
                          out["type"] = "image";
                          out["source"] = i.source;
                        },
                        [&](const ContentBlock::ToolUse& u) {
                          out["type"] = "tool_use";
                          out["id"] = u.id;
                          out["name"] = u.name;
                          // The input is held as a Json value, so it is converted before it can be
                          // a member of an ordered one.
                          out["input"] = to_ordered(u.input);
                        },
                        [&](const ContentBlock::ToolResult& r) {
                          out["type"] = "tool_result";
                          out["tool_use_id"] = r.tool_use_id;
                          out["content"] = r.content;
                          // An unset flag is written as null, so the member is there in each tool
                          // result. This differs from a message's optional members, which are left
                          // out when unset.
                          out["is_error"] = r.is_error ? OrderedJson(*r.is_error) : OrderedJson(nullptr);
                        }},
             block.value);
}

void to_json(OrderedJson& out, const Message& message) {
  out = OrderedJson::object();
  // Room for every member: a growing object copies its members whole, content too.
  out.get_ref<OrderedJson::object_t&>().reserve(4);
  out["role"] = message.role;
  // Built on its own and then moved in, so the finished array isn't copied into the message.
  OrderedJson content = OrderedJson::array();
  for (const auto& block : message.content) content.push_back(block);
  out["content"] = std::move(content);
  // The two optional members appear only when set: a plain message has just "role" and "content".
  // An empty but set string or list is still written, so that unset and empty stay distinct in the
  // JSON.
  if (message.reasoning_content) out["reasoning_content"] = *message.reasoning_content;
  if (message.thinking_blocks) {
    OrderedJson blocks = OrderedJson::array();
    for (const auto& block : *message.thinking_blocks) blocks.push_back(to_ordered(block));
    out["thinking_blocks"] = std::move(blocks);
  }
}

// The Json overloads go through the ordered ones, so the member names and null rules are laid down
// in one place. The price is a second tree for each conversion.
void to_json(Json& out, const ImageSource& source) { out = to_sorted(OrderedJson(source)); }
void to_json(Json& out, const ToolResultContent& item) { out = to_sorted(OrderedJson(item)); }
void to_json(Json& out, const ToolResultContentField& field) { out = to_sorted(OrderedJson(field)); }
void to_json(Json& out, const ContentBlock& block) { out = to_sorted(OrderedJson(block)); }
void to_json(Json& out, const Message& message) { out = to_sorted(OrderedJson(message)); }

// --- reading -----------------------------------------------------------------

ImageSource read_image_source(const JsonNode& node) {
  // Built at the first call and deliberately not destroyed, so it stays valid even for a call made
  // while the program shuts down. The index handed to the callback is the member's place in this
  // list, whatever the order in the input, so the list and the switch must change together.
  static const RecordShape& shape = *new RecordShape{"struct ImageSource", {{"type"}, {"media_type"}, {"data"}}};
  ImageSource out;
  json::read_record(node, shape, [&](size_t i, const JsonNode& v) {
    switch (i) {
      case 0: out.type = json::read_string(v); break;
      case 1: out.media_type = json::read_string(v); break;
      case 2: out.data = json::read_string(v); break;
    }
  });
  return out;
}

ToolResultContent read_tool_result_content(const JsonNode& node) {
  // The tag is found before the other members are read, because it decides which shape they are
  // held against; "type" may therefore stand anywhere in the object.
  size_t tag = json::read_tag(node, "type", "internally tagged enum ToolResultContent", kItemTags);
  return json::at_end_of(node, [&] {
    ToolResultContent out;
    if (tag == 0) {
      // The shape doesn't list "type", which is why read_record is given that name as well.
      static const RecordShape& shape = *new RecordShape{"struct variant ToolResultContent::Text",
                                                         {{"text"}},
                                                         "struct variant ToolResultContent::Text with 1 element"};
      ToolResultContent::Text text;
      json::read_record(
          node, shape, [&](size_t, const JsonNode& v) { text.text = json::read_string(v); }, "type", 1);
      out.value = std::move(text);
    } else {
      static const RecordShape& shape = *new RecordShape{"struct variant ToolResultContent::Image",
                                                         {{"source"}},
                                                         "struct variant ToolResultContent::Image with 1 element"};
      ToolResultContent::Image image;
      json::read_record(
          node, shape, [&](size_t, const JsonNode& v) { image.source = read_image_source(v); }, "type", 1);
      out.value = std::move(image);
    }
    return out;
  });
}

// Tries the forms by JSON type: a string is taken as the text, an array as a list of items. A
// number, null, an object, or an array with one unreadable item all end in the same error below,
// which stands at the node's end.
ToolResultContentField read_tool_result_content_field(const JsonNode& node) {
  if (node.is_string()) return ToolResultContentField{node.string};
  if (node.is_array()) {
    // Only read errors are swallowed; anything else, such as running out of memory, passes
    // through.
    try {
      return ToolResultContentField{json::read_list(node, read_tool_result_content)};
    } catch (const JsonReadError&) {
      // An untagged value reports only that no form fitted.
    }
  }
  json::fail("data did not match any variant of untagged enum ToolResultContentField", node.end);
}

ContentBlock read_content_block(const JsonNode& node) {
  // Gives the position in kBlockTags, which the switch below relies on.
  size_t tag = json::read_tag(node, "type", "internally tagged enum ContentBlock", kBlockTags);
  // The block is read whole before its members are looked at: their errors stand at its end.
  return json::at_end_of(node, [&]() -> ContentBlock {
    switch (tag) {
      case 0: {
        static const RecordShape& shape = *new RecordShape{
            "struct variant ContentBlock::Text", {{"text"}}, "struct variant ContentBlock::Text with 1 element"};
        ContentBlock::Text text;
        json::read_record(
            node, shape, [&](size_t, const JsonNode& v) { text.text = json::read_string(v); }, "type", 1);
        return ContentBlock{std::move(text)};
      }
      case 1: {
        static const RecordShape& shape = *new RecordShape{
            "struct variant ContentBlock::Image", {{"source"}}, "struct variant ContentBlock::Image with 1 element"};
        ContentBlock::Image image;
        json::read_record(
            node, shape, [&](size_t, const JsonNode& v) { image.source = read_image_source(v); }, "type", 1);
        return ContentBlock{std::move(image)};
      }
      case 2: {
        static const RecordShape& shape = *new RecordShape{"struct variant ContentBlock::ToolUse",
                                                           {{"id"}, {"name"}, {"input"}},
                                                           "struct variant ContentBlock::ToolUse with 3 elements"};
        ContentBlock::ToolUse use;
        json::read_record(
            node, shape,
            [&](size_t i, const JsonNode& v) {
              switch (i) {
                case 0: use.id = json::read_string(v); break;
                case 1: use.name = json::read_string(v); break;
                // The input is taken over as whatever JSON value it is, without a check that it is
                // an object.
                case 2: use.input = v.to_value(); break;
              }
            },
            "type", 1);
        return ContentBlock{std::move(use)};
      }
      // Stands for tag 3, "tool_result". A tag added to kBlockTags needs a case of its own, or it
      // would be read as a tool result.
      default: {
        static const RecordShape& shape =
            *new RecordShape{"struct variant ContentBlock::ToolResult",
                             {{"tool_use_id"}, {"content"}, {"is_error", Presence::Optional}},
                             "struct variant ContentBlock::ToolResult with 3 elements"};
        ContentBlock::ToolResult result;
        json::read_record(
            node, shape,
            [&](size_t i, const JsonNode& v) {
              switch (i) {
                case 0: result.tool_use_id = json::read_string(v); break;
                case 1: result.content = read_tool_result_content_field(v); break;
                // Wrapped in read_optional because to_json writes an unset flag as null, which has
                // to come back as unset.
                case 2: result.is_error = json::read_optional<bool>(&v, json::read_bool); break;
              }
            },
            "type", 1);
        return ContentBlock{std::move(result)};
      }
    }
  });
}

Message read_message(const JsonNode& node) {
  // The array form keeps the documented three-element length: the thinking blocks
  // may only follow as a fourth element.
  static const RecordShape& shape = *new RecordShape{
      "struct Message",
      {{"role"}, {"content"}, {"reasoning_content", Presence::Defaulted}, {"thinking_blocks", Presence::Defaulted}},
      "struct Message with 3 elements"};
  Message out;
  // The indexes follow the shape above. Members are read into `out` as they come, and a failure in
  // one of them throws, so no half-filled message is returned.
  json::read_record(node, shape, [&](size_t i, const JsonNode& v) {
    switch (i) {
      case 0: out.role = json::read_string(v); break;
      case 1: out.content = json::read_list(v, read_content_block); break;
      case 2: out.reasoning_content = json::read_optional<std::string>(&v, json::read_string); break;
      case 3:
        // The blocks are kept as raw values with no shape to check them, so members this code
        // knows nothing about survive a round trip.
        out.thinking_blocks = json::read_optional<std::vector<Json>>(&v, [](const JsonNode& list) {
          return json::read_list(list, [](const JsonNode& b) { return b.to_value(); });
        });
        break;
    }
  });
  return out;
}

// The same reader serves a history inside a larger document and, through history_from_json_text,
// one that is a text of its own.
std::vector<Message> read_history(const JsonNode& node) { return json::read_list(node, read_message); }

Message message_from_json_text(std::string_view text) { return json::read_text(text, read_message); }

std::vector<Message> history_from_json_text(std::string_view text) { return json::read_text(text, read_history); }

}  // namespace uruz
