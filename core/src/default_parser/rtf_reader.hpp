// RTF files as documents, by stripping control words in one pass: paragraph and
// line marks become line feeds, hexadecimal escapes become the Latin-1 character,
// escaped braces and backslashes stay; group contents are all kept (a font
// table's names included). Pure functions apart from the file read; any thread.
#pragma once

#include <string>
#include <string_view>

#include "document_parser/parsed_document.hpp"

namespace uruz {

class DocumentFile;
class ParseBudget;

// The plain text of RTF `rtf` (valid UTF-8), not yet normalised.
std::string strip_rtf(std::string_view rtf);

// Throws DocumentParseError "failed to read RTF file {path}" when the file cannot
// be read as UTF-8, else as parsed_text_document; ParseBoundExceeded past the
// budget.
ParsedDocument read_rtf_file(const DocumentFile& file, ParseBudget& budget);

}  // namespace uruz
