// Text shaping shared by the default parser's readers: white space normalised,
// paragraphs split into blocks (short ones taken for headings), and the document a
// reader's flat text becomes. Pure functions; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document_parser/parsed_document.hpp"

namespace uruz {

class DocumentFile;
class ParseBudget;

// The whole file, which must be UTF-8. Throws DocumentParseError "failed to read
// {format} file {path}" with the read or UTF-8 error as cause.
std::string read_utf8_file(const DocumentFile& file, std::string_view format);

// Each line's words joined by one space (a final carriage return dropped); lines
// that had blank lines between them are kept apart by exactly one empty line; blank
// lines at either end go.
std::string normalize_text(std::string_view text);

// At most two lines, and the trimmed first line is not empty and either starts
// with "#" or has at most 80 characters and does not end in . ! ? : or ;.
bool looks_like_heading(std::string_view text);

// The normalised text's paragraphs (split at empty lines), each one block of `kind`,
// or a heading where looks_like_heading holds; no label, no location.
std::vector<DocumentBlock> text_blocks(std::string_view text, DocumentBlockKind kind);
// The same, every block held as a node of the budget (ParseBoundExceeded past it).
std::vector<DocumentBlock> text_blocks(std::string_view text, DocumentBlockKind kind, ParseBudget& budget);

// The path's file name when it has one that is valid UTF-8: the readers' title.
std::optional<std::string> file_name_title(const std::filesystem::path& path);

// The blocks of `text` as paragraphs, each located by the file name (the full path
// when there is none) and its 1-based ordinal; titled by the file name when it is
// valid UTF-8. Throws DocumentParseError as ensure_document.
ParsedDocument parsed_text_document(const std::filesystem::path& path, std::string_view text);

// `doc` when some block has text once trimmed; otherwise throws DocumentParseError
// "no extractable text found in {path}".
ParsedDocument ensure_document(ParsedDocument doc, const std::filesystem::path& path);

}  // namespace uruz
