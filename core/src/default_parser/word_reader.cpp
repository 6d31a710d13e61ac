// Word documents: the paragraphs of the body, endnotes, footers, footnotes and
// headers, in member-name order.
#include <fmt/format.h>

#include "default_parser/text_blocks.hpp"
#include "default_parser/zip_archive.hpp"
#include "default_parser/zip_readers.hpp"
#include "text/unicode_space.hpp"

namespace uruz {
namespace {

bool is_word_member(std::string_view name) {
  if (name == "word/document.xml") return true;
  if (!name.ends_with(".xml")) return false;
  for (std::string_view prefix : {"word/header", "word/footer", "word/footnotes", "word/endnotes"})
    if (name.starts_with(prefix)) return true;
  return false;
}

bool styled_as_heading(const XmlDocument& doc, size_t paragraph) {
  for (size_t j = paragraph + 1; j < doc.nodes[paragraph].end; ++j) {
    if (!is_element(doc, j, "pStyle")) continue;
    const std::string* style = doc.attribute(j, "val");
    if (!style) style = doc.attribute(j, "w:val");
    return style && ascii_lower(*style).find("heading") != std::string::npos;
  }
  return false;
}

std::vector<DocumentBlock> paragraph_blocks(const XmlDocument& doc) {
  std::vector<DocumentBlock> blocks;
  for (size_t i = 0; i < doc.nodes.size(); ++i) {
    if (!is_element(doc, i, "p")) continue;
    // Runs are joined as they stand, each trimmed: a word split over runs comes whole.
    std::string joined;
    for (size_t j = i + 1; j < doc.nodes[i].end; ++j)
      if (is_element(doc, j, "t")) joined += text::trim_space(text_below(doc, j));
    std::string text = normalize_text(joined);
    if (text.empty()) continue;
    bool heading = styled_as_heading(doc, i) || looks_like_heading(text);
    blocks.push_back(DocumentBlock{.kind = heading ? DocumentBlockKind::Heading : DocumentBlockKind::Paragraph,
                                   .text = std::move(text),
                                   .label = std::nullopt,
                                   .location = std::nullopt});
  }
  return blocks;
}

}  // namespace

ParsedDocument read_word_file(const DocumentFile& file) {
  ZipArchive archive = open_zip(file);
  ParsedDocument doc;
  for (const auto& name : archive.sorted_names()) {
    if (!is_word_member(name)) continue;
    std::string xml = read_zip_entry(archive, name);
    auto blocks = paragraph_blocks(parse_zip_xml(xml, name, "failed to parse docx xml"));
    if (blocks.empty()) blocks = text_blocks(extract_zip_xml_text(xml, name), DocumentBlockKind::Paragraph);
    append_member_blocks(doc, name, std::move(blocks), MemberLabels::Member);
  }
  return finish_zip_document(std::move(doc), file);
}

}  // namespace uruz
