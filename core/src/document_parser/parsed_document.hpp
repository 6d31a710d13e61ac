// A document read from one file: typed blocks in document order and an optional
// title, and the flat text the tools show of it. Plain values; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace uruz {

// The kinds of block, in the order the tools index their tables by.
enum class DocumentBlockKind : uint8_t { Paragraph, Heading, Table, Section, Metadata, Slide, EmailHeader, Code, Raw };

// Where a block came from; every part may be unknown.
struct DocumentLocation {
  std::optional<std::string> source;  // a file name, an archive member or "message"
  std::optional<uint64_t> page;       // 1-based page or slide
  std::optional<uint64_t> ordinal;    // 1-based position within the source
  bool operator==(const DocumentLocation&) const = default;
};

struct DocumentBlock {
  DocumentBlockKind kind = DocumentBlockKind::Paragraph;
  std::string text;
  std::optional<std::string> label;  // shown by the tools in place of the kind's title
  std::optional<DocumentLocation> location;

  // The block with its location's source set (an empty location made first).
  DocumentBlock with_source(std::string source) &&;
  bool operator==(const DocumentBlock&) const = default;
};

struct ParsedDocument {
  std::vector<DocumentBlock> blocks;
  std::optional<std::string> title;

  // One raw block holding `text` unchanged; no title.
  static ParsedDocument from_text(std::string text);
  // The trimmed title, then per block its trimmed label on a line of its own before
  // the trimmed text; empty pieces dropped, the rest joined by a blank line.
  std::string to_text() const;
  // The text of to_text handed over in order, in pieces of the document's own
  // strings and the separators between them, without joining them.
  void for_each_text_piece(const std::function<void(std::string_view)>& piece) const;
  // Blocks whose text is not empty once trimmed.
  size_t non_empty_block_count() const;
  bool operator==(const ParsedDocument&) const = default;
};

}  // namespace uruz
