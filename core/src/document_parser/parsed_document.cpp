#include "document_parser/parsed_document.hpp"

#include <utility>

#include "text/unicode_space.hpp"

namespace uruz {

DocumentBlock DocumentBlock::with_source(std::string source) && {
  if (!location) location.emplace();
  location->source = std::move(source);
  return std::move(*this);
}

ParsedDocument ParsedDocument::from_text(std::string text) {
  ParsedDocument doc;
  doc.blocks.push_back(DocumentBlock{
      .kind = DocumentBlockKind::Raw, .text = std::move(text), .label = std::nullopt, .location = std::nullopt});
  return doc;
}

std::string ParsedDocument::to_text() const {
  std::string out;
  auto add = [&out](std::string_view piece) {
    if (piece.empty()) return;
    if (!out.empty()) out += "\n\n";
    out += piece;
  };
  if (title) add(text::trim_space(*title));
  for (const auto& block : blocks) {
    std::string piece;
    if (block.label) {
      auto label = text::trim_space(*block.label);
      if (!label.empty()) {
        piece += label;
        piece += '\n';
      }
    }
    piece += text::trim_space(block.text);
    add(text::trim_space(piece));
  }
  return out;
}

size_t ParsedDocument::non_empty_block_count() const {
  size_t count = 0;
  for (const auto& block : blocks)
    if (!text::trim_space(block.text).empty()) ++count;
  return count;
}

}  // namespace uruz
