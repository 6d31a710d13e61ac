/*
 * Turns a parsed document into text for two readers: Markdown pieces for the report, and a
 * rendering of its blocks for the model. The strategy comes from a name through from_str, or from
 * detect, which looks at the extension first and then at the share of comma lines counted by
 * TextStatistics. build_structural_summary uses it to pick a summary helper; each helper appends
 * to one output string, showing the first few items and then the number left out.
 * render_document_for_llm does not depend on the strategy: it spends a character budget on the
 * title and then on the blocks in document order.
 */
#include "tools/builtin/agentic_parse_report.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "default_parser/default_parser_config.hpp"
#include "document_parser/document_parser.hpp"
#include "text/line_cut.hpp"
#include "text/unicode_space.hpp"
#include "text_case.hpp"
#include "utf8_text.hpp"

namespace uruz {

namespace {

// Limits tables and blocks alike: a document of 15 blocks shows 12, followed by "3 more blocks".
constexpr size_t kSummaryBlocks = 12;
constexpr size_t kQuotedLines = 3;
constexpr size_t kSymbols = 50;

// Indexed by DocumentBlockKind.
constexpr std::array<const char*, 9> kKindWords = {"paragraph", "heading",      "table", "section", "metadata",
                                                   "slide",     "email_header", "code",  "raw"};
// Keeps the order of kKindWords: a new kind needs its entry at the same index in both arrays, or
// blocks are shown under another kind's name.
constexpr std::array<const char*, 9> kKindTitles = {"Paragraph", "Heading",      "Table", "Section",    "Metadata",
                                                    "Slide",     "Email Header", "Code",  "Raw Content"};

// Compared with trimmed lines, so an indented method counts too. The space at the end of each
// entry keeps a line starting with `classify` from passing as a `class`.
constexpr std::array<std::string_view, 15> kSymbolStarts = {
    "pub fn ",    "fn ",    "pub async fn ", "async fn ", "pub struct ", "struct ", "pub enum ", "enum ",
    "pub trait ", "trait ", "impl ",         "def ",      "class ",      "func ",   "function "};

struct ExtensionSet {
  ParseStrategy::Value strategy;
  std::vector<std::string_view> extensions;
};

// Entries are lower case and have no dot, because detect looks for the lower-cased extension by
// exact comparison. An entry in any other form would never match.
const std::vector<ExtensionSet>& extension_sets() {
  // Never freed: runtime threads may still read it while the process exits.
  static const std::vector<ExtensionSet>& sets = *new std::vector<ExtensionSet>{
      {ParseStrategy::Code, {"c",   "h",   "rs",  "py",  "js",  "ts",  "go",   "cs",   "rb",   "sh",    "tf",
                             "jsx", "tsx", "cpp", "hpp", "zsh", "sql", "java", "bash", "fish", "proto", "graphql"}},
      {ParseStrategy::Structured, {"yml", "xml", "hcl", "json", "toml", "yaml"}},
      {ParseStrategy::Tabular, {"csv", "tsv"}},
      {ParseStrategy::Narrative, {"md", "rst", "txt", "adoc", "markdown"}},
  };
  return sets;
}

// The lookup is checked: a kind past the end of the array throws std::out_of_range instead of
// reading beyond it.
const char* kind_word(DocumentBlockKind kind) { return kKindWords.at(static_cast<size_t>(kind)); }
const char* kind_title(DocumentBlockKind kind) { return kKindTitles.at(static_cast<size_t>(kind)); }

// The lines of `text` as counted by count_lines, each without a carriage return
// before its line feed, handed to `line` one by one (no list of them is made).
template <class F>
void for_each_line(std::string_view text, F&& line) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view one = text.substr(start, end - start);
    if (!one.empty() && one.back() == '\r') one.remove_suffix(1);
    line(one);
    // Steps over the line feed. After the last line this passes the end and stops the loop, so
    // "a\n" gives one line, while "a\n\nb" gives three, the middle one empty.
    start = end + 1;
  }
}

// The first `keep` lines of `text` that are not blank, trimmed, and how many
// such lines there are.
struct NonBlankLines {
  std::vector<std::string_view> first;
  size_t count = 0;
};

// The returned lines are views into `text`, which must outlive them.
NonBlankLines non_blank_lines(std::string_view text, size_t keep) {
  NonBlankLines out;
  for_each_line(text, [&](std::string_view line) {
    auto trimmed = text::trim_space(line);
    if (trimmed.empty()) return;
    // Counting goes on after `keep` lines are stored, which lets callers say how many were left
    // out: 5 non-blank lines with a `keep` of 3 give 3 views and a count of 5.
    if (out.count++ < keep) out.first.push_back(trimmed);
  });
  return out;
}

size_t char_count(std::string_view text) {
  size_t count = 0;
  // Advances by the decoded length, so characters are counted rather than bytes: "…" takes three
  // bytes in UTF-8 but counts as one.
  for (size_t pos = 0; pos < text.size(); ++count) pos += text::decode_utf8(text, pos).len;
  return count;
}

// Label, trimmed, when it holds more than white space.
std::optional<std::string_view> shown_label(const std::optional<std::string>& label) {
  if (!label) return std::nullopt;
  auto trimmed = text::trim_space(*label);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string location_text(const DocumentBlock& block) {
  return block.location ? block_location_label(*block.location) : std::string();
}

// What the summary shows of one line of the document.
std::string shown(std::string_view line) { return text::cut_line(line); }

void tabular_summary(std::string& out, const std::vector<const DocumentBlock*>& tables) {
  for (size_t i = 0; i < std::min(tables.size(), kSummaryBlocks); ++i) {
    const DocumentBlock* table = tables[i];
    if (table->label) out += fmt::format("### {}\n\n", shown(*table->label));
    auto lines = non_blank_lines(table->text, 1);
    // Also guards the subtraction below, which would wrap around for a table without text. Such a
    // table shows its label at most.
    if (lines.count == 0) continue;
    out += fmt::format("Header row: `{}`\n", shown(lines.first.front()));
    // The first non-blank line is taken as the header, so 4 non-blank lines report 3 data rows.
    out += fmt::format("Data rows: {}\n\n", lines.count - 1);
  }
  if (tables.size() > kSummaryBlocks) out += fmt::format("_… {} more tables_\n", tables.size() - kSummaryBlocks);
}

void code_summary(std::string& out, const ParsedDocument& document) {
  // Has to live until the symbols are written, since they are views into this string and not
  // copies.
  const std::string full = document.to_text();
  std::vector<std::string_view> symbols;  // the first kSymbols
  size_t count = 0;
  for_each_line(full, [&](std::string_view line) {
    auto trimmed = text::trim_space(line);
    for (auto start : kSymbolStarts) {
      if (trimmed.starts_with(start)) {
        if (count++ < kSymbols) symbols.push_back(trimmed);
        // One line counts once, whichever entry it matched.
        break;
      }
    }
  });
  if (count == 0) {
    out += "(no symbols detected)\n";
    return;
  }
  out += "### Symbols\n\n";
  for (auto symbol : symbols) out += fmt::format("- `{}`\n", shown(symbol));
  if (count > kSymbols) out += fmt::format("… {} more symbols\n", count - kSymbols);
}

void general_summary(std::string& out, const ParsedDocument& document) {
  if (document.title) out += fmt::format("### {}\n\n", shown(*document.title));
  const auto& blocks = document.blocks;
  for (size_t i = 0; i < std::min(blocks.size(), kSummaryBlocks); ++i) {
    const auto& block = blocks[i];
    // A label of white space alone would give an empty heading, so it is treated as missing and
    // the kind's title is used.
    const bool labelled = block.label && !text::trim_space(*block.label).empty();
    out += fmt::format("### {}\n\n", shown(labelled ? std::string_view(*block.label) : kind_title(block.kind)));
    if (auto where = location_text(block); !where.empty()) out += fmt::format("_Location: {}_\n\n", shown(where));
    auto lines = non_blank_lines(block.text, kQuotedLines);
    if (lines.count == 0) {
      out += "(empty block)\n\n";
      continue;
    }
    for (auto line : lines.first) out += fmt::format("> {}\n", shown(line));
    if (lines.count > kQuotedLines) out += fmt::format("_… {} more lines_\n", lines.count - kQuotedLines);
    out += "\n";
  }
  if (blocks.size() > kSummaryBlocks) out += fmt::format("_… {} more blocks_\n", blocks.size() - kSummaryBlocks);
}

}  // namespace

ParseStrategy ParseStrategy::from_str(std::string_view text) {
  const std::string lower = lower_case(std::string(text));
  if (lower == "structured") return {Structured};
  if (lower == "narrative") return {Narrative};
  if (lower == "tabular") return {Tabular};
  if (lower == "code") return {Code};
  return {Auto};
}

ParseStrategy ParseStrategy::detect(const std::filesystem::path& path, std::string_view text) {
  TextStatistics statistics;
  statistics.add(text);
  return detect(path, statistics);
}

ParseStrategy ParseStrategy::detect(const std::filesystem::path& path, const TextStatistics& text) {
  // An extension that is not valid UTF-8 is never lower-cased or looked up; the text then decides,
  // as it does for a missing or unlisted extension.
  if (auto ext = file_extension(path); ext && utf8::is_valid(*ext)) {
    const std::string lower = lower_case(*ext);
    for (const auto& set : extension_sets())
      if (std::find(set.extensions.begin(), set.extensions.end(), lower) != set.extensions.end()) return {set.strategy};
  }
  // A whole percentage with the fraction dropped: 2 comma lines of 3 give 66 and tabular, 1 of 2
  // gives 50 and narrative, and so does 101 of 200. The minimum of 1 avoids dividing by zero for
  // an empty text, which ends up narrative.
  const size_t share = text.comma_lines() * 100 / std::max<size_t>(text.lines(), 1);
  return {share > 50 ? Tabular : Narrative};
}

const char* ParseStrategy::label() const {
  switch (value) {
    case Structured: return "structured";
    case Narrative: return "narrative";
    case Tabular: return "tabular";
    case Code: return "code";
    case Auto: break;
  }
  return "auto";
}

// The open line and open word carry over from one call to the next, so pieces must come in
// document order. Adding "a b" and then "c\nd" counts three words (a, bc, d) and two lines.
void TextStatistics::add(std::string_view piece) {
  for (size_t pos = 0; pos < piece.size();) {
    auto c = text::decode_utf8(piece, pos);
    if (c.cp == '\n') {
      ++line_feeds_;
      // Judged when the line closes, so "a,b,c\n" counts here; a last line without a line feed is
      // judged in comma_lines() instead.
      if (commas_ >= 2) ++comma_lines_;
      commas_ = 0;
      line_open_ = false;
    } else {
      line_open_ = true;
      if (c.cp == ',') ++commas_;
    }
    const bool space = text::is_unicode_space(c.cp);
    // A word is counted at its first character, so one that runs up to the end of the text needs
    // no closing step.
    if (!space && !in_word_) ++words_;
    in_word_ = !space;
    pos += c.len;
  }
}

TextStatistics document_statistics(const ParsedDocument& document) {
  TextStatistics statistics;
  document.for_each_text_piece([&](std::string_view piece) { statistics.add(piece); });
  return statistics;
}

// Goes through the same counter as the document statistics, which keeps the two definitions of a
// line from drifting apart.
size_t count_lines(std::string_view text) {
  TextStatistics statistics;
  statistics.add(text);
  return statistics.lines();
}

size_t count_words(std::string_view text) {
  TextStatistics statistics;
  statistics.add(text);
  return statistics.words();
}

// With no part present the result is empty, which the summary and the rendering take as a sign to
// leave out the location line. A source "a.pdf" on page 3 gives "source=a.pdf, page=3".
std::string block_location_label(const DocumentLocation& location) {
  std::vector<std::string> parts;
  if (location.source) {
    auto source = text::trim_space(*location.source);
    if (!source.empty()) parts.push_back(fmt::format("source={}", source));
  }
  if (location.page) parts.push_back(fmt::format("page={}", *location.page));
  if (location.ordinal) parts.push_back(fmt::format("ordinal={}", *location.ordinal));
  return fmt::format("{}", fmt::join(parts, ", "));
}

std::string describe_default_parser_config(const DefaultParserConfig* config) {
  if (!config) return "unset";
  std::string out = fmt::format("enabled={}, max_file_size_mb={}", config->enabled, config->max_file_size_mb);
  if (!config->ocr) return out + ", ocr=unset";
  const auto& ocr = *config->ocr;
  return out + fmt::format(", ocr.enabled={}, ocr.model={}, ocr.max_images={}, ocr.dpi={}", ocr.enabled,
                           ocr.model.value_or("unset"), ocr.max_images, ocr.dpi);
}

// Auto, structured and narrative share the general summary. Tabular falls through to it as well
// when the document has no table block, so a non-empty document is still described.
std::string build_structural_summary(const ParsedDocument& document, ParseStrategy strategy) {
  std::string out = "\n## Structural Summary\n\n";
  if (document.blocks.empty()) return out + "(no structure detected)\n";
  if (strategy.value == ParseStrategy::Tabular) {
    // Pointers into `document.blocks`, used only within this call, so no block is copied.
    std::vector<const DocumentBlock*> tables;
    for (const auto& block : document.blocks)
      if (block.kind == DocumentBlockKind::Table) tables.push_back(&block);
    if (!tables.empty()) {
      tabular_summary(out, tables);
      return out;
    }
  } else if (strategy.value == ParseStrategy::Code) {
    code_summary(out, document);
    return out;
  }
  general_summary(out, document);
  return out;
}

RenderedDocument render_document_for_llm(const ParsedDocument& document, size_t max_chars) {
  RenderedDocument out;
  // With no budget the result is marked truncated even for an empty document.
  if (max_chars == 0) {
    out.truncated = true;
    return out;
  }
  size_t used = 0;  // characters in out.text
  if (document.title) {
    std::string head = fmt::format("# Document: {}\n\n", text::trim_space(*document.title));
    used = char_count(head);
    // A heading over the budget is cut without the "[truncated]" mark, and no block follows; only
    // the flag tells the caller.
    if (used > max_chars) {
      out.text = text::first_chars(head, max_chars);
      out.truncated = true;
      return out;
    }
    out.text = std::move(head);
  }
  for (size_t i = 0; i < document.blocks.size(); ++i) {
    const auto& block = document.blocks[i];
    std::string piece = fmt::format("## Block {}: {}", i + 1, kind_word(block.kind));
    if (auto label = shown_label(block.label)) piece += fmt::format(" ({})", *label);
    piece += '\n';
    if (auto where = location_text(block); !where.empty()) piece += fmt::format("Location: {}\n", where);
    piece += text::trim_space(block.text);
    piece += "\n\n";
    // The whole piece is built before it is measured, so its heading, location and blank line use
    // up budget along with the text.
    const size_t length = char_count(piece);
    if (used + length > max_chars) {
      // With 90 of 100 characters used, a piece of 30 keeps its first 10. The mark and the line
      // feed before it come on top of the budget. When the budget is exactly used up, nothing is
      // added and only the flag is set.
      if (used < max_chars) {
        std::string cut(text::first_chars(piece, max_chars - used));
        if (!cut.empty() && cut.back() != '\n') cut += '\n';
        cut += "… [truncated]";
        out.text += cut;
      }
      out.truncated = true;
      return out;
    }
    out.text += piece;
    used += length;
    // Reached only by pieces that fit whole, so a cut block is not counted.
    ++out.blocks_included;
  }
  return out;
}

}  // namespace uruz
