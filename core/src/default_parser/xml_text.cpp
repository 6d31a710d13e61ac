#include "default_parser/xml_text.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <memory>

#include <expat.h>
#include <fmt/format.h>

#include "default_parser/text_blocks.hpp"
#include "document_parser/document_parser.hpp"
#include "text/unicode_space.hpp"

namespace uruz {
namespace {

struct Builder {
  XML_Parser parser = nullptr;
  XmlDocument doc;
  std::vector<size_t> open;  // the elements not yet closed, innermost last
  bool in_text = false;      // the last node is a text still taking characters
  bool doctype = false;
  size_t max_nodes = SIZE_MAX;
  bool too_large = false;

  // False (the parse stopped) once the document would pass max_nodes.
  bool add(XmlNode::Kind kind) {
    in_text = false;
    if (doc.nodes.size() >= max_nodes) {
      if (!too_large) XML_StopParser(parser, XML_FALSE);
      too_large = true;
      return false;
    }
    XmlNode node;
    node.kind = kind;
    node.parent = open.empty() ? doc.nodes.size() : open.back();
    doc.nodes.push_back(std::move(node));
    return true;
  }
};

std::string_view local_name(const char* name) {
  std::string_view full(name);
  auto colon = full.rfind(':');
  return colon == std::string_view::npos ? full : full.substr(colon + 1);
}

void on_start(void* data, const char* name, const char** attributes) {
  auto* b = static_cast<Builder*>(data);
  if (!b->add(XmlNode::Kind::Element)) return;
  size_t i = b->doc.nodes.size() - 1;
  auto& node = b->doc.nodes[i];
  node.name = local_name(name);
  node.attributes_begin = b->doc.attributes.size();
  for (const char** a = attributes; a[0] != nullptr; a += 2) b->doc.attributes.push_back({a[0], a[1]});
  node.attributes_end = b->doc.attributes.size();
  b->open.push_back(i);
}

void on_end(void* data, const char*) {
  auto* b = static_cast<Builder*>(data);
  if (b->too_large) return;
  b->in_text = false;
  b->doc.nodes[b->open.back()].end = b->doc.nodes.size();
  b->open.pop_back();
}

void on_chars(void* data, const char* s, int len) {
  auto* b = static_cast<Builder*>(data);
  if (b->open.empty() || b->too_large) return;  // white space around the root
  if (!b->in_text) {
    if (!b->add(XmlNode::Kind::Text)) return;
    b->in_text = true;
  }
  b->doc.nodes.back().text.append(s, static_cast<size_t>(len));
}

void on_comment(void* data, const char* s) {
  auto* b = static_cast<Builder*>(data);
  if (b->open.empty()) return;  // comments outside the root belong to no element
  if (!b->add(XmlNode::Kind::Comment)) return;
  b->doc.nodes.back().text = s;
}

void on_doctype(void* data, const char*, const char*, const char*, int) {
  auto* b = static_cast<Builder*>(data);
  b->doctype = true;
  XML_StopParser(b->parser, XML_FALSE);
}

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

[[noreturn]] void fail(std::string cause) { throw DocumentParseError("failed to parse XML", std::move(cause)); }

}  // namespace

XmlDocument parse_xml(std::string_view xml) { return parse_xml(xml, SIZE_MAX); }

XmlDocument parse_xml(std::string_view xml, size_t max_nodes) {
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree> parser(XML_ParserCreate(nullptr));
  if (!parser) fail("out of memory");
  Builder b;
  b.parser = parser.get();
  b.max_nodes = max_nodes;
  XML_SetUserData(parser.get(), &b);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_chars);
  XML_SetCommentHandler(parser.get(), on_comment);
  XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
  // No external entity handler is set: expat then never reads one.
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

  constexpr size_t kChunk = size_t{1} << 30;
  size_t pos = 0;
  do {
    size_t len = std::min(kChunk, xml.size() - pos);
    bool last = pos + len == xml.size();
    if (XML_Parse(parser.get(), xml.data() + pos, static_cast<int>(len), last) != XML_STATUS_OK) {
      if (b.too_large) throw XmlTooLarge(fmt::format("more than {} XML nodes", max_nodes));
      if (b.doctype) fail("document type declarations are not allowed");
      auto code = XML_GetErrorCode(parser.get());
      fail(fmt::format("{} at line {}, column {}", XML_ErrorString(code), XML_GetCurrentLineNumber(parser.get()),
                       XML_GetCurrentColumnNumber(parser.get()) + 1));
    }
    pos += len;
  } while (pos < xml.size());
  if (b.doc.nodes.empty()) fail("no root element");
  // Texts and comments close on their own.
  for (size_t i = 0; i < b.doc.nodes.size(); ++i)
    if (b.doc.nodes[i].kind != XmlNode::Kind::Element) b.doc.nodes[i].end = i + 1;
  return std::move(b.doc);
}

const std::string* XmlDocument::attribute(size_t i, std::string_view name) const {
  for (size_t a = nodes[i].attributes_begin; a < nodes[i].attributes_end; ++a)
    if (attributes[a].name == name) return &attributes[a].value;
  return nullptr;
}

std::string collect_node_text(const XmlDocument& doc, size_t element) {
  std::string joined;
  for (size_t i = element + 1; i < doc.nodes[element].end; ++i) {
    const auto& node = doc.nodes[i];
    if (node.kind == XmlNode::Kind::Element) continue;
    auto piece = text::trim_space(node.text);
    if (piece.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  return normalize_text(joined);
}

bool needs_newline(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kBlocks = {"p",   "br",      "li",       "tr",        "div",
                                                               "row", "section", "text-box", "sheetData", "worksheet"};
  return std::find(kBlocks.begin(), kBlocks.end(), name) != kBlocks.end();
}

std::string extract_xml_text(std::string_view xml) { return extract_xml_text(xml, SIZE_MAX); }

std::string extract_xml_text(std::string_view xml, size_t max_nodes) {
  XmlDocument doc = parse_xml(xml, max_nodes);
  std::string out;
  for (size_t i = 0; i < doc.nodes.size(); ++i) {
    const auto& node = doc.nodes[i];
    if (node.kind == XmlNode::Kind::Element) continue;
    auto piece = text::trim_space(node.text);
    if (piece.empty()) continue;
    bool block = node.kind == XmlNode::Kind::Text && doc.is_first_child(i) && needs_newline(doc.nodes[i - 1].name);
    // A block's text follows what came before it with a space too, never glued to
    // the last word.
    if (!out.empty() && out.back() != '\n') out += ' ';
    out += piece;
    if (block) out += '\n';
  }
  return normalize_text(out);
}

}  // namespace uruz
