// EPUB books: the blocks of every XHTML or HTML member, in member-name order (not
// the book's reading order), each member's behind a marker block naming it.
#include <algorithm>

#include <fmt/format.h>

#include "default_parser/html_text.hpp"
#include "default_parser/markup_reader.hpp"
#include "default_parser/text_blocks.hpp"
#include "default_parser/zip_archive.hpp"
#include "default_parser/zip_readers.hpp"

namespace uruz {
namespace {

bool is_chapter(std::string_view name) {
  std::string lower = ascii_lower(name);
  return lower.ends_with(".xhtml") || lower.ends_with(".html") || lower.ends_with(".htm");
}

std::vector<DocumentBlock> chapter_blocks(std::string_view markup, const std::string& name) {
  std::optional<std::vector<DocumentBlock>> blocks;
  try {
    blocks = parse_markup_string(markup, true, kMaxZipXmlNodes);
  } catch (const XmlTooLarge& e) {
    throw ZipBoundExceeded(fmt::format("failed to read zip entry: {}", name), e.what());
  }
  if (blocks) return std::move(*blocks);
  // The renderer builds a tree of its own, of about as many elements as the member
  // has tags (a few are implied), so the tags are held to the same bound.
  if (static_cast<size_t>(std::count(markup.begin(), markup.end(), '<')) > kMaxZipXmlNodes)
    throw ZipBoundExceeded(fmt::format("failed to read zip entry: {}", name),
                           fmt::format("more than {} tags", kMaxZipXmlNodes));
  std::string text;
  try {
    text = html_to_text(markup, kRenderWidth);
  } catch (const std::exception&) {
    // Markup that cannot be rendered has no text.
  }
  return text_blocks(text, DocumentBlockKind::Paragraph);
}

}  // namespace

ParsedDocument read_epub_file(const DocumentFile& file) {
  ZipArchive archive = open_zip(file);
  ParsedDocument doc;
  for (const auto& name : archive.sorted_names()) {
    if (!is_chapter(name)) continue;
    auto blocks = chapter_blocks(read_zip_entry(archive, name), name);
    if (blocks.empty()) continue;
    doc.blocks.push_back(
        DocumentBlock{.kind = DocumentBlockKind::Metadata,
                      .text = fmt::format("source: {}", name),
                      .label = name,
                      .location = DocumentLocation{.source = name, .page = std::nullopt, .ordinal = std::nullopt}});
    append_member_blocks(doc, name, std::move(blocks), MemberLabels::Member);
  }
  return finish_zip_document(std::move(doc), file);
}

}  // namespace uruz
