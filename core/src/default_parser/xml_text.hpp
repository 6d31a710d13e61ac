// Strict XML read as a stream of events, the text of a whole document, and the
// blocks of its elements (see "blocks" below). A document type declaration is refused (the parse stops at it), no
// external entity is ever read, the predefined entities and character references are resolved. Elements are known by
// their local name (a prefix is dropped).
//
// Nothing is kept of the document but what a handler keeps: the reader holds the
// open elements only, each counted as a node of the parse budget while it is
// open. Any depth is safe: nothing recurses. One reader belongs to one thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document_parser/document_parser.hpp"
#include "document_parser/parsed_document.hpp"

namespace uruz {

class ParseBudget;

// "failed to parse XML", the parser's error as cause: the document is not strict
// XML.
class XmlSyntaxError : public DocumentParseError {
 public:
  using DocumentParseError::DocumentParseError;
};

// An element's attributes as the parser hands them over, valid during start().
class XmlAttributes {
 public:
  explicit XmlAttributes(const char** pairs) : pairs_(pairs) {}
  // The value of the attribute named `name` (as written, prefix included), or null.
  const char* find(std::string_view name) const;

 private:
  const char** pairs_;
};

// What a document holds, in document order. The characters between two other
// events are one text node (CDATA sections included), handed over in one or more
// pieces and closed by text_end(); pieces never split a character. Comments
// outside the root element are not reported. A handler may throw: the parse stops
// and the exception comes out of XmlReader::feed.
class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  virtual void start(std::string_view local_name, const XmlAttributes& attributes) = 0;
  virtual void end() = 0;
  virtual void text(std::string_view piece) = 0;
  virtual void text_end() {}
  virtual void comment(std::string_view text) = 0;
};

class XmlReader {
 public:
  XmlReader(XmlHandler& handler, ParseBudget& budget);
  ~XmlReader();
  XmlReader(const XmlReader&) = delete;
  XmlReader& operator=(const XmlReader&) = delete;

  // Reads the next piece of the document; `last` marks the final one. Throws
  // XmlSyntaxError, ParseBoundExceeded past the budget's nodes, or what the
  // handler threw.
  void feed(std::string_view piece, bool last);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The whole document `xml` through `handler`; throws as XmlReader::feed.
void read_xml(std::string_view xml, XmlHandler& handler, ParseBudget& budget);

// Text gathered the way an element's text is: the text nodes and comments in it,
// each trimmed, the empty ones dropped, one space between them. The gathered bytes
// are charged to the budget as they come.
class JoinedText {
 public:
  // More of the current text node (or a whole comment, then closed by end_piece).
  void add(std::string_view piece, ParseBudget& budget);
  // Closes the current text node or comment.
  void end_piece();
  // The text gathered, normalised; the gatherer is left empty.
  std::string take();

 private:
  std::string text_;
  size_t separator_ = 0;                    // where the open piece's space goes
  size_t piece_start_ = std::string::npos;  // npos: no piece open
  bool piece_has_text_ = false;             // something but white space came
};

// Whether an element of this local name stands for a block (its text ends a line).
bool needs_newline(std::string_view local_name);

// The text of the whole document: pieces joined by spaces, a line ended after the
// first text of each block element; normalised. Throws as XmlReader::feed.
std::string extract_xml_text(std::string_view xml, ParseBudget& budget);
std::string extract_xml_text(std::string_view xml);

// The handler extract_xml_text reads with, for documents read piece by piece.
class XmlTextGatherer final : public XmlHandler {
 public:
  explicit XmlTextGatherer(ParseBudget& budget) : budget_(budget) {}
  void start(std::string_view local_name, const XmlAttributes& attributes) override;
  void end() override;
  void text(std::string_view piece) override;
  void text_end() override;
  void comment(std::string_view text) override;
  // The text, normalised.
  std::string take();

 private:
  void open_piece(bool block);
  void close_piece();

  ParseBudget& budget_;
  std::string out_;
  bool first_child_of_block_ = false;  // the next node is the first child of a block element
  bool piece_open_ = false;
  bool piece_block_ = false;
  size_t separator_ = 0;
  size_t piece_start_ = 0;
  bool piece_has_text_ = false;
};

// --- blocks ---
// The blocks of a stream of XML elements: one block for each element whose local
// name a reader gives a kind, holding the element's own text, the text nodes and
// comments in it that no nested block holds (each trimmed, one space between,
// normalised). A block's text therefore never repeats the text of the blocks
// inside it, and what a nest of blocks gathers is no more than the text it holds.
// Blocks come in the order their elements start; an element without text of its
// own gives none.
//
// Every block, open or kept, is held as a node of the parse budget, and its text
// is charged as it is gathered. One gatherer reads one document on one thread.

// Blocks kept in the order their elements start although their text is known
// only at their end: a slot is taken at the start tag and filled, or dropped when
// its text is empty, at the end tag. Each slot is a node of the budget while it
// is kept.
class BlockSlots {
 public:
  explicit BlockSlots(ParseBudget& budget) : budget_(budget) {}

  // A slot for a block whose element has just started: the innermost open one.
  void open(DocumentBlock block);
  bool any_open() const { return !open_.empty(); }
  // The innermost open block.
  DocumentBlock& top() { return blocks_[open_.back()]; }
  // Closes the innermost open block with `text`; an empty text drops it.
  void close(std::string text);
  // The blocks kept, in start order, once every element has ended.
  std::vector<DocumentBlock> take();

 private:
  void compact();

  ParseBudget& budget_;
  std::vector<DocumentBlock> blocks_;
  std::vector<bool> dropped_;  // parallel to blocks_
  size_t dropped_count_ = 0;
  std::vector<size_t> open_;  // indexes into blocks_, ascending, innermost last
};

class XmlBlockGatherer final : public XmlHandler {
 public:
  // The kind of a block element, and the block's label from its attributes (the
  // label is charged as text).
  struct BlockStart {
    DocumentBlockKind kind;
    std::optional<std::string> label;
  };
  using BlockOf = std::function<std::optional<BlockStart>(std::string_view local_name, const XmlAttributes&)>;

  XmlBlockGatherer(BlockOf block_of, ParseBudget& budget) : block_of_(std::move(block_of)), budget_(budget) {}

  // Also gathers the whole text of the first element named `name` (see title()).
  void gather_first(std::string name) { first_name_ = std::move(name); }

  void start(std::string_view local_name, const XmlAttributes& attributes) override;
  void end() override;
  void text(std::string_view piece) override;
  void text_end() override;
  void comment(std::string_view text) override;

  // The blocks in start order, once the document has been read.
  std::vector<DocumentBlock> take_blocks();
  // The text of the element gather_first() named, every text node and comment in
  // it, when there was one.
  std::optional<std::string> first_text() { return first_text_; }

 private:
  BlockOf block_of_;
  ParseBudget& budget_;
  BlockSlots slots_{budget_};
  std::vector<JoinedText> open_text_;  // per open block, innermost last
  std::vector<bool> element_opens_;    // per open element: whether it opened a block

  std::string first_name_;
  size_t first_level_ = 0;  // the element's depth while inside it; 0 outside
  bool first_seen_ = false;
  JoinedText first_;
  std::optional<std::string> first_text_;
};

}  // namespace uruz
