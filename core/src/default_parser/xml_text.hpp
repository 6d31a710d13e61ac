// Strict XML read into a small tree of our own, and the text of a document or of
// one element. A document type declaration is refused (the parse stops at it), no
// external entity is ever read, the predefined entities and character references
// are resolved. Elements are known by their local name (a prefix is dropped). The
// tree is flat, in document order, so every walk is a loop: any depth is safe.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace uruz {

struct XmlNode {
  enum class Kind : uint8_t { Element, Text, Comment };
  Kind kind = Kind::Element;
  std::string name;   // an element's local name
  std::string text;   // a text's characters (CDATA included) or a comment's
  size_t parent = 0;  // index of the enclosing element; the root's own index for the root
  size_t end = 0;     // one past the last node of this node's subtree
  // An element's attributes: [attributes_begin, attributes_end) of
  // XmlDocument::attributes.
  size_t attributes_begin = 0;
  size_t attributes_end = 0;
};

struct XmlAttribute {
  std::string name;  // as written, prefix included
  std::string value;
};

// The nodes in document order; nodes[0] is the root element.
struct XmlDocument {
  std::vector<XmlNode> nodes;
  std::vector<XmlAttribute> attributes;

  // Whether node `i` is the first child of its parent element.
  bool is_first_child(size_t i) const { return i > 0 && nodes[i].parent == i - 1; }

  // The value of element `i`'s attribute named `name` (as written), or null.
  const std::string* attribute(size_t i, std::string_view name) const;
};

// Throws DocumentParseError "failed to parse XML" with the parser's error as cause.
XmlDocument parse_xml(std::string_view xml);

// The texts and comments below element `element`, trimmed, the empty ones dropped,
// joined by one space, then normalised.
std::string collect_node_text(const XmlDocument& doc, size_t element);

// Whether an element of this local name stands for a block (its text ends a line).
bool needs_newline(std::string_view local_name);

// The text of the whole document: pieces joined by spaces, a line ended after the
// first text of each block element; normalised. Throws as parse_xml.
std::string extract_xml_text(std::string_view xml);

// What the bounded forms below throw for a document of more nodes than allowed.
class XmlTooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// parse_xml and extract_xml_text refusing, with XmlTooLarge, a document of more
// than `max_nodes` nodes; the parse stops there, so no more are ever held.
XmlDocument parse_xml(std::string_view xml, size_t max_nodes);
std::string extract_xml_text(std::string_view xml, size_t max_nodes);

}  // namespace uruz
