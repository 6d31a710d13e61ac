// EPUB books: the blocks of every XHTML or HTML member, in member-name order (not
// the book's reading order), each member's behind a marker block naming it.
#include <fmt/format.h>

#include "default_parser/html_text.hpp"
#include "default_parser/markup_reader.hpp"
#include "default_parser/parse_budget.hpp"
#include "default_parser/text_blocks.hpp"
#include "default_parser/zip_archive.hpp"
#include "default_parser/zip_readers.hpp"

namespace uruz {
namespace {

bool is_chapter(std::string_view name) {
  std::string lower = ascii_lower(name);
  return lower.ends_with(".xhtml") || lower.ends_with(".html") || lower.ends_with(".htm");
}

std::vector<DocumentBlock> chapter_blocks(std::string_view markup, ParseBudget& budget) {
  if (auto blocks = parse_markup_string(markup, true, budget)) return std::move(*blocks);
  // Markup that is no XML is rendered; the renderer's tree is held to the budget.
  std::string text;
  try {
    text = html_to_text(markup, kRenderWidth, budget);
  } catch (const ParseBoundExceeded&) {
    throw;
  } catch (const std::exception&) {
    // Markup that cannot be rendered has no text.
  }
  return text_blocks(text, DocumentBlockKind::Paragraph, budget);
}

}  // namespace

ParsedDocument read_epub_file(const DocumentFile& file, ParseBudget& budget) {
  ZipArchive archive = open_zip(file);
  ParsedDocument doc;
  for (const auto& name : archive.sorted_names()) {
    if (!is_chapter(name)) continue;
    auto blocks = chapter_blocks(read_zip_entry(archive, name), budget);
    if (blocks.empty()) continue;
    std::string marker = fmt::format("source: {}", name);
    budget.hold_nodes(1);
    budget.add_text(marker.size() + 2 * name.size());
    doc.blocks.push_back(
        DocumentBlock{.kind = DocumentBlockKind::Metadata,
                      .text = std::move(marker),
                      .label = name,
                      .location = DocumentLocation{.source = name, .page = std::nullopt, .ordinal = std::nullopt}});
    append_member_blocks(doc, name, std::move(blocks), MemberLabels::Member, budget);
  }
  return finish_zip_document(std::move(doc), file);
}

}  // namespace uruz
