// Spreadsheets: one table block per worksheet, its rows on lines and its cells
// separated by tabs, shared strings resolved.
#include <cstdint>

#include "default_parser/zip_archive.hpp"
#include "default_parser/zip_readers.hpp"
#include "text/unicode_space.hpp"

namespace uruz {
namespace {

// The trimmed, non-empty texts of the `t` elements below element `i`, run together.
std::string run_texts(const XmlDocument& doc, size_t i) {
  std::string out;
  for (size_t j = i + 1; j < doc.nodes[i].end; ++j)
    if (is_element(doc, j, "t")) out += text::trim_space(text_below(doc, j));
  return out;
}

// Missing, unreadable or malformed shared strings leave the table empty; only a
// member past the archive's bounds fails the parse.
std::vector<std::string> shared_strings(ZipArchive& archive) {
  std::vector<std::string> strings;
  try {
    std::string xml = read_zip_entry(archive, "xl/sharedStrings.xml");
    XmlDocument doc = parse_zip_xml(xml, "xl/sharedStrings.xml", "failed to parse XML");
    for (size_t i = 0; i < doc.nodes.size(); ++i)
      if (is_element(doc, i, "si")) strings.push_back(run_texts(doc, i));
  } catch (const ZipBoundExceeded&) {
    throw;
  } catch (const DocumentParseError&) {
    strings.clear();
  }
  return strings;
}

// An index of "s" cells: decimal digits, optionally after one plus sign.
std::optional<uint64_t> string_index(std::string_view v) {
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::string cell_value(const XmlDocument& doc, size_t cell, const std::vector<std::string>& strings) {
  const std::string* type = doc.attribute(cell, "t");
  if (type && *type == "inlineStr") return run_texts(doc, cell);
  std::string v;
  for (size_t j = cell + 1; j < doc.nodes[cell].end; ++j) {
    if (!is_element(doc, j, "v")) continue;
    v = text::trim_space(text_below(doc, j));
    break;
  }
  if (v.empty() || !type || *type != "s") return v;
  auto index = string_index(v);
  if (index && *index < strings.size()) return strings[*index];
  return v;
}

std::string sheet_text(const XmlDocument& doc, const std::vector<std::string>& strings) {
  std::string sheet;
  for (size_t row = 0; row < doc.nodes.size(); ++row) {
    if (!is_element(doc, row, "row")) continue;
    std::string line;
    for (size_t j = row + 1; j < doc.nodes[row].end; j = doc.nodes[j].end) {
      if (!is_element(doc, j, "c")) continue;
      std::string value = cell_value(doc, j, strings);
      if (value.empty()) continue;
      if (!line.empty()) line += '\t';
      line += value;
    }
    if (line.empty()) continue;
    if (!sheet.empty()) sheet += '\n';
    sheet += line;
  }
  return sheet;
}

}  // namespace

ParsedDocument read_spreadsheet_file(const DocumentFile& file) {
  ZipArchive archive = open_zip(file);
  const auto strings = shared_strings(archive);
  ParsedDocument doc;
  for (const auto& name : archive.sorted_names()) {
    if (!name.starts_with("xl/worksheets/") || !name.ends_with(".xml")) continue;
    std::string xml = read_zip_entry(archive, name);
    std::string text = sheet_text(parse_zip_xml(xml, name, "failed to parse worksheet xml"), strings);
    if (text::trim_space(text).empty()) continue;
    std::vector<DocumentBlock> blocks;
    blocks.push_back(DocumentBlock{
        .kind = DocumentBlockKind::Table, .text = std::move(text), .label = std::nullopt, .location = std::nullopt});
    append_member_blocks(doc, name, std::move(blocks), MemberLabels::Member);
  }
  return finish_zip_document(std::move(doc), file);
}

}  // namespace uruz
