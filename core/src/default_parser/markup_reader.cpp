/*
 * Turns HTML and XML markup into a document of typed blocks. read_markup first tries the markup as
 * XML, where an XmlBlockGatherer collects a block for each element kind_of recognises. If that
 * gives no blocks, parse_markup_document falls back to plain text, rendered from HTML or extracted
 * from XML, and splits it into paragraphs. One ParseBudget runs through all the steps, so what a
 * failed attempt charged has to be given back before the next.
 */
#include "default_parser/markup_reader.hpp"

#include <array>

#include "default_parser/html_text.hpp"
#include "default_parser/parse_budget.hpp"
#include "default_parser/text_blocks.hpp"
#include "default_parser/xml_text.hpp"
#include "document_parser/document_parser.hpp"
#include "text/unicode_space.hpp"
#include "utf8_text.hpp"

namespace uruz {
namespace {

// Names are compared exactly, case included. An element that is not listed gives no block of its
// own.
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
    // Only HTML gives "meta" this meaning; in other XML it is an element like any unlisted one.
    if (entry.kind == DocumentBlockKind::Metadata && !html) return std::nullopt;
    return entry.kind;
  }
  return std::nullopt;
}

// The order of this list decides, not the order in the markup: with both property and name
// present, name is the label. Metadata without any of the three stays unlabelled.
std::optional<std::string> meta_label(const XmlAttributes& attributes) {
  for (std::string_view attribute : {"name", "property", "http-equiv"})
    if (const char* value = attributes.find(attribute)) return std::string(value);
  return std::nullopt;
}

struct MarkupRead {
  std::optional<std::vector<DocumentBlock>> blocks;  // none: not XML, or no block
  std::optional<std::string> title;                  // the first title element's text
};

MarkupRead read_markup(std::string_view markup, bool html, ParseBudget& budget, bool want_title) {
  XmlBlockGatherer gatherer(
      [html](std::string_view name, const XmlAttributes& attributes) -> std::optional<XmlBlockGatherer::BlockStart> {
        auto kind = kind_of(name, html);
        if (!kind) return std::nullopt;
        return XmlBlockGatherer::BlockStart{
            *kind, *kind == DocumentBlockKind::Metadata ? meta_label(attributes) : std::nullopt};
      },
      budget);
  if (want_title) gatherer.gather_first("title");
  // Taken before reading, so that after a syntax error the second attempt starts with the budget
  // this one found.
  const auto mark = budget.mark();
  try {
    read_xml(markup, gatherer, budget);
  } catch (const XmlSyntaxError&) {
    // Markup that is not XML is read another way; nothing gathered is kept.
    budget.restore(mark);
    return {};
  }
  MarkupRead out;
  // A title of nothing but white space counts as none; any other is kept untrimmed.
  if (auto title = gatherer.first_text(); title && !text::trim_space(*title).empty()) out.title = std::move(title);
  std::vector<DocumentBlock> blocks;
  for (auto& block : gatherer.take_blocks()) {
    const DocumentBlock* last = blocks.empty() ? nullptr : &blocks.back();
    // A list item holding only the paragraph "x" gathers two equal blocks, and the second is
    // dropped along with its node in the budget. The comparison is with the last block kept, so a
    // longer run of equals also shrinks to one.
    if (last && last->kind == block.kind && last->label == block.label && last->text == block.text) {
      budget.release_nodes(1);
      continue;
    }
    blocks.push_back(std::move(block));
  }
  // An empty result is reported as no blocks, which sends the caller to its fallback; a title
  // found on the way is still returned.
  if (!blocks.empty()) out.blocks = std::move(blocks);
  return out;
}

}  // namespace

std::optional<std::vector<DocumentBlock>> parse_markup_string(std::string_view markup, bool html, ParseBudget& budget) {
  return read_markup(markup, html, budget, false).blocks;
}

std::optional<std::vector<DocumentBlock>> parse_markup_string(std::string_view markup, bool html) {
  ParseBudget budget;
  return parse_markup_string(markup, html, budget);
}

ParsedDocument parse_markup_document(const std::filesystem::path& path, std::string_view markup, bool html,
                                     ParseBudget& budget) {
  ParsedDocument doc;
  doc.title = file_name_title(path);
  // The title element is gathered only when the file name gave no title.
  MarkupRead read = read_markup(markup, html, budget, !doc.title);
  if (!doc.title) doc.title = std::move(read.title);
  if (read.blocks) {
    doc.blocks = std::move(*read.blocks);
  } else {
    // Reached both for markup that is not XML and for XML without a recognised element. Malformed
    // XML fails again below and leaves the text empty.
    std::string text;
    if (html) {
      text = html_to_text(markup, kRenderWidth, budget);
    } else {
      try {
        text = extract_xml_text(markup, budget);
      } catch (const XmlSyntaxError&) {
        // Markup that is not XML has no text to give.
      }
    }
    doc.blocks = text_blocks(text, DocumentBlockKind::Paragraph, budget);
  }
  return ensure_document(std::move(doc), path);
}

ParsedDocument parse_markup_document(const std::filesystem::path& path, std::string_view markup, bool html) {
  ParseBudget budget;
  return parse_markup_document(path, markup, html, budget);
}

ParsedDocument read_html_file(const DocumentFile& file, ParseBudget& budget) {
  return parse_markup_document(file.path(), read_utf8_file(file, "HTML"), true, budget);
}

ParsedDocument read_xml_file(const DocumentFile& file, ParseBudget& budget) {
  return parse_markup_document(file.path(), read_utf8_file(file, "XML"), false, budget);
}

}  // namespace uruz
