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
  size_t size = 0;
  for_each_text_piece([&size](std::string_view piece) { size += piece.size(); });
  std::string out;
  out.reserve(size);
  for_each_text_piece([&out](std::string_view piece) { out += piece; });
  return out;
}

void ParsedDocument::for_each_text_piece(const std::function<void(std::string_view)>& piece) const {
  bool any = false;
  auto part = [&](std::string_view label, std::string_view text) {
    if (label.empty() && text.empty()) return;
    if (any) piece("\n\n");
    any = true;
    if (!label.empty()) piece(label);
    if (!label.empty() && !text.empty()) piece("\n");
    if (!text.empty()) piece(text);
  };
  if (title) part({}, text::trim_space(*title));
  for (const auto& block : blocks)
    part(block.label ? text::trim_space(*block.label) : std::string_view(), text::trim_space(block.text));
}

size_t ParsedDocument::non_empty_block_count() const {
  size_t count = 0;
  for (const auto& block : blocks)
    if (!text::trim_space(block.text).empty()) ++count;
  return count;
}

}  // namespace uruz
