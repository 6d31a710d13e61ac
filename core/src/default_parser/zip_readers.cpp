/*
 * Labels and locates the blocks read from one archive member as they are moved into the document,
 * and gives the finished document its title.
 */
#include "default_parser/zip_readers.hpp"

#include <fmt/format.h>

#include "default_parser/parse_budget.hpp"
#include "default_parser/text_blocks.hpp"
#include "document_parser/document_parser.hpp"

namespace uruz {

void append_member_blocks(ParsedDocument& doc, const std::string& member, std::vector<DocumentBlock> blocks,
                          MemberLabels labels, ParseBudget& budget, std::optional<uint64_t> page) {
  uint64_t number = 0;
  for (auto& block : blocks) {
    // Labelled blocks count too: in "a.xml", a first block labelled "Intro" becomes "a.xml: Intro"
    // and an unlabelled second one "a.xml: block 2" under NumberedAfterFirst.
    ++number;
    if (block.label) block.label = fmt::format("{}: {}", member, *block.label);
    else if (labels == MemberLabels::NumberedAfterFirst && number > 1)
      block.label = fmt::format("{}: block {}", member, number);
    else block.label = member;
    budget.add_text(block.label->size() + member.size());
    block.location = DocumentLocation{.source = member, .page = page, .ordinal = number};
    doc.blocks.push_back(std::move(block));
  }
}

ParsedDocument finish_zip_document(ParsedDocument doc, const DocumentFile& file) {
  // Replaces any title the document already had.
  doc.title = file_name_title(file.path());
  return ensure_document(std::move(doc), file.path());
}

}  // namespace uruz
