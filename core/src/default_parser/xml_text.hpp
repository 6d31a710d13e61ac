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

// Text appended piece by piece as normalize_text would leave it: white space at a
// piece's ends is left out, and a run of it between two words of a piece becomes
// one space, one line feed, or one empty line ("\n\n") when it holds two line
// feeds or more. A piece that follows text goes after a joiner. Text built of such
// pieces is its own normalize_text, and so is every part of it that begins where a
// piece (or its joiner) does; it is never longer than the pieces were.
class NormalizedPieces {
 public:
  // Starts a piece, to go after `joiner` (a literal) once it has a word.
  void open(const char* joiner);
  // More of the open piece onto `out` (chunks never split a character); the
  // bytes appended.
  size_t add(std::string& out, std::string_view chunk);
  // Ends the open piece; white space at its end is dropped.
  void close() { open_ = false; }
  bool is_open() const { return open_; }

 private:
  const char* joiner_ = "";
  bool open_ = false;
  bool words_ = false;  // the open piece has had a word
  bool gap_ = false;    // white space since its last word
  int line_feeds_ = 0;  // in that white space, counted up to two
};

// Text gathered the way an element's text is: the text nodes and comments in it,
// each trimmed, the empty ones dropped, one space between them, normalised as it
// is gathered. The gathered bytes are charged to the budget as they come.
class JoinedText {
 public:
  // More of the current text node (or a whole comment, then closed by end_piece).
  void add(std::string_view piece, ParseBudget& budget);
  // Closes the current text node or comment.
  void end_piece() { pieces_.close(); }
  // The text gathered; the gatherer is left empty.
  std::string take();
  // The text gathered so far.
  std::string_view gathered() const { return text_; }

 private:
  std::string text_;
  NormalizedPieces pieces_;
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
// name a reader gives a kind, holding the element's whole text, every text node
// and comment in it (each trimmed, one space between, normalised). Elements in a
// block that a reader gives a kind give blocks of their own. Blocks come in the
// order their elements start; an element without text gives none.
//
// The text of a nest of blocks is gathered once, normalised as it comes, from the
// start of the outermost open block, and charged to the budget as it comes; each
// open block keeps where its own begins and is cut from it when it ends. The
// outermost block's text is what was gathered; an inner block's is a copy of part
// of it, charged again as it is cut. A nest of blocks holding one another's text
// thus costs what it builds, no more, and stops at the budget while it builds it.
// Every block, open or kept, is held as a node of the budget. One gatherer reads
// one document on one thread.

// The text of an inner block that began at `begin` of `gathered` (the normalised
// pieces gathered since the outermost open block began), copied, and charged
// before it is copied. The outermost block's text is the gathered text itself,
// charged as it came.
std::string cut_block_text(std::string_view gathered, size_t begin, ParseBudget& budget);
// `text` in no more room than it needs, near enough: a text built by appending
// may hold twice its size.
std::string settled_text(std::string text);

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
  JoinedText gathered_;              // the text since the outermost open block began
  std::vector<size_t> begins_;       // per open block, innermost last: where its text begins in gathered_
  std::vector<bool> element_opens_;  // per open element: whether it opened a block

  std::string first_name_;
  size_t first_level_ = 0;  // the element's depth while inside it; 0 outside
  bool first_seen_ = false;
  JoinedText first_;
  std::optional<std::string> first_text_;
};

}  // namespace uruz
