// HTML, XHTML and XML files as documents. Markup that is well-formed XML gives one
// block per element that stands for one (paragraphs, headings, code, tables,
// sections and, for HTML, meta elements); other HTML is rendered as plain text
// and other XML has its text extracted, both then split into paragraphs. Pure
// functions apart from the file reads; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "document_parser/parsed_document.hpp"

namespace uruz {

class DocumentFile;
class ParseBudget;

// The blocks of the elements, in document order, matched by local name: p, li and
// blockquote paragraphs; h1 to h6 headings; pre and code code; table tables;
// section and article sections; and with `html` set, meta elements as metadata
// labelled by their name, property or http-equiv attribute. A block holds its
// element's whole text, that of the blocks nested in it included, and those give
// blocks of their own after it (a table the text of all its cells, then its cell
// paragraphs). An element without text gives no block, and a block equal in kind,
// label and text to the one kept before it is dropped (a list item holding one
// paragraph gives one block). Nothing when the markup is not well-formed XML or no
// block remains. Throws ParseBoundExceeded past the budget.
std::optional<std::vector<DocumentBlock>> parse_markup_string(std::string_view markup, bool html, ParseBudget& budget);
std::optional<std::vector<DocumentBlock>> parse_markup_string(std::string_view markup, bool html);

// The document of the markup read from `path`: titled by the file name (else by
// the first title element), its blocks those of parse_markup_string or else the
// paragraphs of the rendered text (HTML, 80 columns) or of the extracted text
// (XML). Throws DocumentParseError "no extractable text found in {path}", and
// ParseBoundExceeded past the budget.
ParsedDocument parse_markup_document(const std::filesystem::path& path, std::string_view markup, bool html,
                                     ParseBudget& budget);
ParsedDocument parse_markup_document(const std::filesystem::path& path, std::string_view markup, bool html);

// The readers for html, htm and xhtml files, and for xml files. They throw
// DocumentParseError "failed to read HTML file {path}" ("XML") when the file
// cannot be read as UTF-8, else as parse_markup_document.
ParsedDocument read_html_file(const DocumentFile& file, ParseBudget& budget);
ParsedDocument read_xml_file(const DocumentFile& file, ParseBudget& budget);

}  // namespace uruz
