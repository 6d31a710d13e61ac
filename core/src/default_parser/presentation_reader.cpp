// Presentations: the text of each slide, in member-name order (slide10 before
// slide2), located by the slide's number.
#include <cstdint>

#include "default_parser/parse_budget.hpp"
#include "default_parser/text_blocks.hpp"
#include "default_parser/zip_archive.hpp"
#include "default_parser/zip_readers.hpp"

namespace uruz {
namespace {

// The first run of ASCII digits in the name; none when there is none or it does
// not fit in 64 bits.
std::optional<uint64_t> slide_number(std::string_view name) {
  size_t start = name.find_first_of("0123456789");
  if (start == std::string_view::npos) return std::nullopt;
  uint64_t n = 0;
  for (size_t i = start; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    uint64_t digit = static_cast<uint64_t>(name[i] - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

ParsedDocument read_presentation_file(const DocumentFile& file, ParseBudget& budget) {
  ZipArchive archive = open_zip(file);
  ParsedDocument doc;
  for (const auto& name : archive.sorted_names()) {
    if (!name.starts_with("ppt/slides/slide") || !name.ends_with(".xml")) continue;
    auto blocks = text_blocks(extract_zip_xml_text(archive, name, budget), DocumentBlockKind::Paragraph, budget);
    for (size_t i = 0; i < blocks.size(); ++i)
      blocks[i].kind =
          i == 0 && looks_like_heading(blocks[i].text) ? DocumentBlockKind::Heading : DocumentBlockKind::Slide;
    const size_t first = doc.blocks.size();
    auto page = slide_number(name);
    append_member_blocks(doc, name, std::move(blocks), MemberLabels::NumberedAfterFirst, budget, page);
    // Without a number in the name, each block stands at its own number.
    if (!page)
      for (size_t i = first; i < doc.blocks.size(); ++i) doc.blocks[i].location->page = doc.blocks[i].location->ordinal;
  }
  return finish_zip_document(std::move(doc), file);
}

}  // namespace uruz
