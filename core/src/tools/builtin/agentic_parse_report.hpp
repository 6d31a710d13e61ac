// The pieces of the agentic_parse tool's answer that depend on the document alone:
// the parse strategy (given or detected from the file's name and text), the
// statistics, the structural summary in Markdown, the settings of the default
// parser as text, and the document rendered for the model within a budget of
// characters (Unicode scalar values). Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "document_parser/parsed_document.hpp"

namespace uruz {

struct DefaultParserConfig;

// What the report counts of a text, read piece by piece so that no joined copy
// of a document is made: its lines (split at line feeds, a final empty line not
// counted), its words (between runs of Unicode white space) and the lines that
// hold two commas or more.
class TextStatistics {
 public:
  void add(std::string_view piece);
  size_t lines() const { return line_feeds_ + (line_open_ ? 1 : 0); }
  size_t words() const { return words_; }
  size_t comma_lines() const { return comma_lines_ + (line_open_ && commas_ >= 2 ? 1 : 0); }

 private:
  size_t line_feeds_ = 0;
  size_t words_ = 0;
  size_t comma_lines_ = 0;
  size_t commas_ = 0;       // in the open line
  bool line_open_ = false;  // bytes came since the last line feed
  bool in_word_ = false;
};

// The statistics of the document's to_text.
TextStatistics document_statistics(const ParsedDocument& document);

struct ParseStrategy {
  enum Value : uint8_t { Auto, Structured, Narrative, Tabular, Code };
  Value value = Auto;

  // The lower-cased text names a strategy other than auto; anything else is auto.
  static ParseStrategy from_str(std::string_view text);
  // By the lower-cased extension first; otherwise tabular when more than half of
  // the text's lines hold two commas or more, else narrative. Never auto.
  static ParseStrategy detect(const std::filesystem::path& path, std::string_view text);
  static ParseStrategy detect(const std::filesystem::path& path, const TextStatistics& text);
  // "auto", "structured", "narrative", "tabular", "code".
  const char* label() const;
  bool operator==(const ParseStrategy&) const = default;
};

// The lines of `text` split at line feeds, a final empty line not counted.
size_t count_lines(std::string_view text);
// The words of `text` between runs of Unicode white space.
size_t count_words(std::string_view text);

// "source={}", "page={}", "ordinal={}" for the parts present (a blank source left
// out), joined by ", ".
std::string block_location_label(const DocumentLocation& location);

// "unset" without settings; else "enabled={}, max_file_size_mb={}" and either
// ", ocr=unset" or the OCR fields (the prompt not shown).
std::string describe_default_parser_config(const DefaultParserConfig* config);

// "\n## Structural Summary\n\n" and the summary the strategy calls for: the header
// and data-row count of the first 12 tables, the first 50 symbol lines of code,
// or the first 12 blocks with up to 3 lines each. Every line of the document it
// shows (and every title, label and location) is cut to text::kShownLineWidth
// characters, so the summary is bounded whatever the document.
std::string build_structural_summary(const ParsedDocument& document, ParseStrategy strategy);

struct RenderedDocument {
  std::string text;
  bool truncated = false;
  size_t blocks_included = 0;  // blocks whose piece went in whole
};

// The title and each block as a Markdown piece, until `max_chars` characters are
// used: the piece that does not fit is cut on a character and marked
// "… [truncated]".
RenderedDocument render_document_for_llm(const ParsedDocument& document, size_t max_chars);

}  // namespace uruz
