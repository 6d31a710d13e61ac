#include "net/request_body.hpp"

#include "json/json_text_writer.hpp"

namespace uruz {

namespace {
void append(BodyString& out, const std::string& text) { out.append(text.data(), text.size()); }
}  // namespace

BodyText json_body(const Json& value) {
  std::string text = to_text(value);
  return std::make_shared<const BodyString>(text.data(), text.size());
}

BodyText write_body_text(const Json& head, std::string_view list_key, size_t count, const ElementWriter& write_element,
                         size_t list_size_hint, std::string_view last_members) {
  // A `Json` object iterates in key order, the order `to_text` writes it in: the
  // members before the list and those after it are written first, so the body is
  // reserved once and each part copied onto it once.
  std::string before = "{", after;
  bool at_list = false;
  for (auto it = head.begin(); it != head.end(); ++it) {
    std::string& part = at_list ? after : before;
    if (part.size() > 1 || at_list) part += ',';
    append_string_text(part, it.key());
    part += ':';
    if (!at_list && it.key() == list_key) {
      at_list = true;
      continue;
    }
    append_text(part, it.value());
  }
  after += last_members;
  after += '}';
  auto text = std::make_shared<BodyString>();
  BodyString& out = *text;
  if (!at_list) {  // no list to fill: the head and the last members are the whole body
    std::string whole;
    append_text(whole, head);
    whole.pop_back();
    whole += last_members;
    whole += '}';
    append(out, whole);
    return text;
  }
  // A quarter more than estimated leaves room for escapes.
  out.reserve(before.size() + after.size() + list_size_hint + list_size_hint / 4);
  append(out, before);
  out += '[';
  // Straight onto the body: a long message is not written twice.
  for (size_t i = 0; i < count; ++i) {
    if (i) out += ',';
    write_element(out, i);
  }
  out += ']';
  append(out, after);
  return text;
}

}  // namespace uruz
