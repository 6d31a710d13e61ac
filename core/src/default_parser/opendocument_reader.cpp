// OpenDocument text, spreadsheet and presentation files: the metadata and styles
// as metadata blocks, then the headings, paragraphs and list items of the content.
#include "default_parser/text_blocks.hpp"
#include "default_parser/zip_archive.hpp"
#include "default_parser/zip_readers.hpp"

namespace uruz {
namespace {

std::vector<DocumentBlock> content_blocks(const XmlDocument& doc) {
  std::vector<DocumentBlock> blocks;
  for (size_t i = 0; i < doc.nodes.size(); ++i) {
    if (doc.nodes[i].kind != XmlNode::Kind::Element) continue;
    const auto& name = doc.nodes[i].name;
    if (name != "h" && name != "p" && name != "list-item") continue;
    // A list item and the paragraph inside it each give a block.
    std::string text = collect_node_text(doc, i);
    if (text.empty()) continue;
    blocks.push_back(DocumentBlock{.kind = name == "h" ? DocumentBlockKind::Heading : DocumentBlockKind::Paragraph,
                                   .text = std::move(text),
                                   .label = std::nullopt,
                                   .location = std::nullopt});
  }
  return blocks;
}

}  // namespace

ParsedDocument read_opendocument_file(const DocumentFile& file) {
  ZipArchive archive = open_zip(file);
  ParsedDocument doc;
  for (const std::string name : {"meta.xml", "styles.xml", "content.xml"}) {
    std::string xml;
    try {
      xml = read_zip_entry(archive, name);
    } catch (const ZipBoundExceeded&) {
      throw;
    } catch (const DocumentParseError&) {
      continue;  // a missing or damaged member is passed over
    }
    std::vector<DocumentBlock> blocks;
    if (name != "content.xml") {
      blocks = text_blocks(extract_zip_xml_text(xml, name), DocumentBlockKind::Metadata);
    } else {
      blocks = content_blocks(parse_zip_xml(xml, name, "failed to parse odf content xml"));
      if (blocks.empty()) blocks = text_blocks(extract_zip_xml_text(xml, name), DocumentBlockKind::Paragraph);
    }
    append_member_blocks(doc, name, std::move(blocks), MemberLabels::NumberedAfterFirst);
  }
  return finish_zip_document(std::move(doc), file);
}

}  // namespace uruz
