// OpenDocument text, spreadsheet and presentation files: the metadata and styles
// as metadata blocks, then the headings, paragraphs and list items of the content.
#include "default_parser/parse_budget.hpp"
#include "default_parser/text_blocks.hpp"
#include "default_parser/xml_text.hpp"
#include "default_parser/zip_archive.hpp"
#include "default_parser/zip_readers.hpp"

namespace uruz {
namespace {

// Headings, paragraphs and list items, each with its whole text: a list item and
// the paragraph in it both give a block.
std::optional<XmlBlockGatherer::BlockStart> content_block(std::string_view name, const XmlAttributes&) {
  if (name == "h") return XmlBlockGatherer::BlockStart{DocumentBlockKind::Heading, std::nullopt};
  if (name == "p" || name == "list-item")
    return XmlBlockGatherer::BlockStart{DocumentBlockKind::Paragraph, std::nullopt};
  return std::nullopt;
}

}  // namespace

ParsedDocument read_opendocument_file(const DocumentFile& file, ParseBudget& budget) {
  ZipArchive archive = open_zip(file);
  ParsedDocument doc;
  for (const std::string name : {"meta.xml", "styles.xml", "content.xml"}) {
    std::vector<DocumentBlock> blocks;
    const auto mark = budget.mark();
    try {
      if (name != "content.xml") {
        blocks = text_blocks(extract_zip_xml_text(archive, name, budget), DocumentBlockKind::Metadata, budget);
      } else {
        XmlBlockGatherer gatherer(content_block, budget);
        read_zip_xml(archive, name, gatherer, budget, "failed to parse odf content xml");
        blocks = gatherer.take_blocks();
        if (blocks.empty())
          blocks = text_blocks(extract_zip_xml_text(archive, name, budget), DocumentBlockKind::Paragraph, budget);
      }
    } catch (const ZipMemberUnreadable&) {
      // A missing or damaged member is passed over, with what was read of it.
      budget.restore(mark);
      continue;
    }
    append_member_blocks(doc, name, std::move(blocks), MemberLabels::NumberedAfterFirst, budget);
  }
  return finish_zip_document(std::move(doc), file);
}

}  // namespace uruz
