#include "default_parser/markup_reader.hpp"

#include <array>

#include "default_parser/html_text.hpp"
#include "default_parser/text_blocks.hpp"
#include "default_parser/xml_text.hpp"
#include "document_parser/document_parser.hpp"
#include "text/unicode_space.hpp"
#include "utf8_text.hpp"

namespace uruz {
namespace {

std::optional<DocumentBlockKind> kind_of(std::string_view name, bool html) {
  struct Entry {
    std::string_view name;
    DocumentBlockKind kind;
  };
  static constexpr std::array<Entry, 15> kTable = {{
      {"p", DocumentBlockKind::Paragraph},
      {"li", DocumentBlockKind::Paragraph},
      {"blockquote", DocumentBlockKind::Paragraph},
      {"h1", DocumentBlockKind::Heading},
      {"h2", DocumentBlockKind::Heading},
      {"h3", DocumentBlockKind::Heading},
      {"h4", DocumentBlockKind::Heading},
      {"h5", DocumentBlockKind::Heading},
      {"h6", DocumentBlockKind::Heading},
      {"pre", DocumentBlockKind::Code},
      {"code", DocumentBlockKind::Code},
      {"table", DocumentBlockKind::Table},
      {"section", DocumentBlockKind::Section},
      {"article", DocumentBlockKind::Section},
      {"meta", DocumentBlockKind::Metadata},
  }};
  for (const auto& entry : kTable) {
    if (entry.name != name) continue;
    if (entry.kind == DocumentBlockKind::Metadata && !html) return std::nullopt;
    return entry.kind;
  }
  return std::nullopt;
}

std::optional<std::string> meta_label(const XmlDocument& doc, size_t element) {
  for (std::string_view attribute : {"name", "property", "http-equiv"})
    if (const std::string* value = doc.attribute(element, attribute)) return *value;
  return std::nullopt;
}

std::optional<XmlDocument> parse_if_well_formed(std::string_view markup, size_t max_nodes = SIZE_MAX) {
  try {
    return parse_xml(markup, max_nodes);
  } catch (const DocumentParseError&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::vector<DocumentBlock>> parse_markup_string(std::string_view markup, bool html, size_t max_nodes) {
  auto doc = parse_if_well_formed(markup, max_nodes);
  if (!doc) return std::nullopt;
  std::vector<DocumentBlock> blocks;
  for (size_t i = 0; i < doc->nodes.size(); ++i) {
    const XmlNode& node = doc->nodes[i];
    if (node.kind != XmlNode::Kind::Element) continue;
    auto kind = kind_of(node.name, html);
    if (!kind) continue;
    std::string text = collect_node_text(*doc, i);
    if (text::trim_space(text).empty()) continue;
    DocumentBlock block{.kind = *kind,
                        .text = std::move(text),
                        .label = *kind == DocumentBlockKind::Metadata ? meta_label(*doc, i) : std::nullopt,
                        .location = std::nullopt};
    const DocumentBlock* last = blocks.empty() ? nullptr : &blocks.back();
    if (last && last->kind == block.kind && last->label == block.label && last->text == block.text) continue;
    blocks.push_back(std::move(block));
  }
  if (blocks.empty()) return std::nullopt;
  return blocks;
}

ParsedDocument parse_markup_document(const std::filesystem::path& path, std::string_view markup, bool html) {
  ParsedDocument doc;
  doc.title = file_name_title(path);
  auto xml = doc.title ? std::nullopt : parse_if_well_formed(markup);
  if (xml) {
    for (size_t i = 0; i < xml->nodes.size(); ++i) {
      if (xml->nodes[i].kind != XmlNode::Kind::Element || xml->nodes[i].name != "title") continue;
      std::string title = collect_node_text(*xml, i);
      if (!text::trim_space(title).empty()) doc.title = std::move(title);
      break;
    }
  }
  if (auto blocks = parse_markup_string(markup, html)) {
    doc.blocks = std::move(*blocks);
  } else {
    std::string text;
    if (html) {
      text = html_to_text(markup, kRenderWidth);
    } else {
      try {
        text = extract_xml_text(markup);
      } catch (const DocumentParseError&) {
        // Markup that is not XML has no text to give.
      }
    }
    doc.blocks = text_blocks(text, DocumentBlockKind::Paragraph);
  }
  return ensure_document(std::move(doc), path);
}

ParsedDocument read_html_file(const DocumentFile& file) {
  return parse_markup_document(file.path(), read_utf8_file(file, "HTML"), true);
}

ParsedDocument read_xml_file(const DocumentFile& file) {
  return parse_markup_document(file.path(), read_utf8_file(file, "XML"), false);
}

}  // namespace uruz
