#include "default_parser/zip_readers.hpp"

#include <fmt/format.h>

#include "default_parser/text_blocks.hpp"
#include "default_parser/xml_text.hpp"
#include "document_parser/document_parser.hpp"

namespace uruz {

void append_member_blocks(ParsedDocument& doc, const std::string& member, std::vector<DocumentBlock> blocks,
                          MemberLabels labels, std::optional<uint64_t> page) {
  uint64_t number = 0;
  for (auto& block : blocks) {
    ++number;
    if (block.label) block.label = fmt::format("{}: {}", member, *block.label);
    else if (labels == MemberLabels::NumberedAfterFirst && number > 1)
      block.label = fmt::format("{}: block {}", member, number);
    else block.label = member;
    block.location = DocumentLocation{.source = member, .page = page, .ordinal = number};
    doc.blocks.push_back(std::move(block));
  }
}

bool is_element(const XmlDocument& doc, size_t i, std::string_view name) {
  return doc.nodes[i].kind == XmlNode::Kind::Element && doc.nodes[i].name == name;
}

std::string text_below(const XmlDocument& doc, size_t i) {
  std::string out;
  for (size_t j = i + 1; j < doc.nodes[i].end; ++j)
    if (doc.nodes[j].kind == XmlNode::Kind::Text) out += doc.nodes[j].text;
  return out;
}

ParsedDocument finish_zip_document(ParsedDocument doc, const DocumentFile& file) {
  doc.title = file_name_title(file.path());
  return ensure_document(std::move(doc), file.path());
}

}  // namespace uruz
