/*
 * Shapes flat text into document blocks. normalize_text reduces white space until an empty line
 * can only mean a paragraph break, and text_blocks relies on that to cut at each double line feed,
 * asking looks_like_heading about each piece. parsed_text_document adds title and locations, then
 * ensure_document rejects a result without text.
 */
#include "default_parser/text_blocks.hpp"

#include <fmt/format.h>

#include "default_parser/parse_budget.hpp"
#include "document_parser/document_parser.hpp"
#include "text/unicode_space.hpp"
#include "utf8_text.hpp"

namespace uruz {
namespace {

// Appends the words of `line` to `out`, one space between them; whether it had any.
bool append_words(std::string& out, std::string_view line) {
  bool any = false;
  size_t pos = 0;
  while (pos < line.size()) {
    auto space = text::find_space(line, pos);
    size_t end = space.pos == std::string_view::npos ? line.size() : space.pos;
    // Adjacent spaces give an empty word, which is skipped, so "a  b" becomes "a b".
    if (end > pos) {
      if (any) out += ' ';
      out.append(line.substr(pos, end - pos));
      any = true;
    }
    if (space.pos == std::string_view::npos) break;
    pos = space.pos + space.len;
  }
  return any;
}

// Counts decoded characters rather than bytes, so accented or non-Latin headings get the same
// length limit as ASCII ones.
size_t char_count(std::string_view s) {
  size_t count = 0;
  for (size_t pos = 0; pos < s.size(); pos += text::decode_utf8(s, pos).len) ++count;
  return count;
}

}  // namespace

std::string read_utf8_file(const DocumentFile& file, std::string_view format) {
  auto failed = [&](std::string cause) {
    return DocumentParseError(fmt::format("failed to read {} file {}", format, file.path().string()), std::move(cause));
  };
  std::string text;
  try {
    text = file.read_all();
  } catch (const DocumentParseError& e) {
    throw failed(e.what());
  }
  if (!utf8::is_valid(text)) throw failed("stream did not contain valid UTF-8");
  return text;
}

std::string normalize_text(std::string_view text) {
  // Never longer than the text, but for the separator of a blank line while it
  // is being dropped: built in one allocation, and handed back without a copy.
  std::string out;
  out.reserve(text.size() + 2);
  bool blank_before = false;
  size_t start = 0;
  // The bound is inclusive so that the last line is handled even when it is empty; start then
  // passes the size and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t mark = out.size();
    // The separator is written before it is known whether the line has words, and cut off again at
    // mark if it has none. For "a\n\n\nb" both blank lines are undone and only set blank_before,
    // so b is appended after one "\n\n".
    if (!out.empty()) out += blank_before ? "\n\n" : "\n";
    if (append_words(out, line)) {
      blank_before = false;
    } else {
      out.resize(mark);
      // Blank lines before the first text leave mark at 0 and do not count as a paragraph break.
      if (mark > 0) blank_before = true;
    }
    start = end + 1;
  }
  const std::string_view kept = text::trim_space(out);
  const size_t from = static_cast<size_t>(kept.data() - out.data());
  const size_t size = kept.size();
  // The tail is cut before the front, because from is an offset into the text as it stands before
  // the erase.
  out.resize(from + size);
  out.erase(0, from);
  // Gives memory back only when much is unused: 400 bytes kept in a capacity of 1000 shrink, as
  // 1000 exceeds 864.
  if (out.capacity() > 2 * out.size() + 64) out.shrink_to_fit();
  return out;
}

bool looks_like_heading(std::string_view text) {
  size_t lines = 0;
  // A line feed at the very end starts no further line: "a\nb\n" counts as two.
  for (size_t pos = 0; pos < text.size();) {
    ++lines;
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (lines > 2) return false;
  auto first = text::trim_space(text.substr(0, text.find('\n')));
  if (first.empty()) return false;
  // The mark is tested before length and ending, so "# Why?" is a heading despite its question
  // mark.
  if (first.front() == '#') return true;
  if (char_count(first) > 80) return false;
  return std::string_view(".!?:;").find(first.back()) == std::string_view::npos;
}

std::vector<DocumentBlock> text_blocks(std::string_view text, DocumentBlockKind kind) {
  std::vector<DocumentBlock> blocks;
  std::string normal = normalize_text(text);
  std::string_view rest = normal;
  while (true) {
    size_t cut = rest.find("\n\n");
    // Without a further cut, npos makes substr take all that remains. Single line feeds stay
    // inside the block.
    auto piece = text::trim_space(rest.substr(0, cut));
    if (!piece.empty())
      blocks.push_back(DocumentBlock{.kind = looks_like_heading(piece) ? DocumentBlockKind::Heading : kind,
                                     .text = std::string(piece),
                                     .label = std::nullopt,
                                     .location = std::nullopt});
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 2);
  }
  return blocks;
}

std::vector<DocumentBlock> text_blocks(std::string_view text, DocumentBlockKind kind, ParseBudget& budget) {
  auto blocks = text_blocks(text, kind);
  budget.hold_nodes(blocks.size());
  return blocks;
}

std::optional<std::string> file_name_title(const std::filesystem::path& path) {
  std::string name = path.filename().native();
  // A path such as "docs/" has an empty file name and so gives no title.
  if (name.empty() || !utf8::is_valid(name)) return std::nullopt;
  return name;
}

ParsedDocument parsed_text_document(const std::filesystem::path& path, std::string_view text) {
  ParsedDocument doc;
  doc.title = file_name_title(path);
  std::string source = doc.title.value_or(path.string());
  doc.blocks = text_blocks(text, DocumentBlockKind::Paragraph);
  uint64_t ordinal = 0;
  for (auto& block : doc.blocks)
    block.location = DocumentLocation{.source = source, .page = std::nullopt, .ordinal = ++ordinal};
  return ensure_document(std::move(doc), path);
}

ParsedDocument ensure_document(ParsedDocument doc, const std::filesystem::path& path) {
  if (doc.non_empty_block_count() == 0)
    throw DocumentParseError(fmt::format("no extractable text found in {}", path.string()));
  return doc;
}

}  // namespace uruz
