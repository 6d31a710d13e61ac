// The readers of ZIP-based documents: Word (docx), spreadsheets (xlsx, xlsm),
// presentations (pptx), OpenDocument files (odt, ods, odp) and EPUB books. Each
// reads chosen members of the archive, turns them into blocks, labels every block
// with its member and titles the document with the file name. They throw
// DocumentParseError: the archive's and members' errors (zip_archive.hpp), the
// reader's own XML error, "no extractable text found in {path}", or
// ParseBoundExceeded past the parse budget. XML members are read as they inflate,
// keeping only their text. Pure functions apart from the file reads; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document_parser/parsed_document.hpp"
#include "text/ascii_case.hpp"

namespace uruz {

class DocumentFile;
class ParseBudget;

ParsedDocument read_word_file(const DocumentFile& file, ParseBudget& budget);
ParsedDocument read_spreadsheet_file(const DocumentFile& file, ParseBudget& budget);
ParsedDocument read_presentation_file(const DocumentFile& file, ParseBudget& budget);
ParsedDocument read_opendocument_file(const DocumentFile& file, ParseBudget& budget);
ParsedDocument read_epub_file(const DocumentFile& file, ParseBudget& budget);

// How a reader labels the blocks of one member, numbered from 1: every block by
// the member's name, or the first by it and each later one "{member}: block {n}".
// A block that had a label keeps it behind the member's name, "{member}: {label}".
enum class MemberLabels { Member, NumberedAfterFirst };

// Appends `blocks` to `doc`, labelled as `labels` says and located at the member
// (source), their number (ordinal) and `page` when given. The labels and sources
// are charged to the budget as text.
void append_member_blocks(ParsedDocument& doc, const std::string& member, std::vector<DocumentBlock> blocks,
                          MemberLabels labels, ParseBudget& budget, std::optional<uint64_t> page = std::nullopt);

using text::ascii_lower;

// `doc` titled by the file's name and finished as ensure_document does.
ParsedDocument finish_zip_document(ParsedDocument doc, const DocumentFile& file);

}  // namespace uruz
