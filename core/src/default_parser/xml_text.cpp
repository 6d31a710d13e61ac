#include "default_parser/xml_text.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <utility>

#include <expat.h>
#include <fmt/format.h>

#include "default_parser/parse_budget.hpp"
#include "default_parser/text_blocks.hpp"
#include "text/unicode_space.hpp"

namespace uruz {
namespace {

std::string_view local_name(const char* name) {
  std::string_view full(name);
  auto colon = full.rfind(':');
  return colon == std::string_view::npos ? full : full.substr(colon + 1);
}

[[noreturn]] void fail(std::string cause) { throw XmlSyntaxError("failed to parse XML", std::move(cause)); }

// Appends `piece` to `out`, leaving out white space before the first other
// character of a piece (`has_text` says whether one came); the bytes kept.
size_t append_after_leading_space(std::string& out, std::string_view piece, bool& has_text) {
  if (!has_text) {
    piece = text::trim_space_start(piece);
    if (piece.empty()) return 0;
    has_text = true;
  }
  out.append(piece);
  return piece.size();
}

// Cuts the white space off the end of the piece that starts at `start`, or the
// whole piece back to `separator` when it held none but white space.
void close_trimmed(std::string& out, size_t separator, size_t start, bool has_text) {
  if (!has_text) {
    out.resize(separator);
    return;
  }
  const std::string_view piece = std::string_view(out).substr(start);
  out.resize(start + text::trim_space_end(piece).size());
}

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace

struct XmlReader::State {
  XmlHandler& handler;
  ParseBudget& budget;
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree> parser;
  size_t depth = 0;
  bool any_element = false;
  bool in_text = false;
  bool doctype = false;
  std::exception_ptr failure;  // what a handler threw; the parse stopped there

  State(XmlHandler& h, ParseBudget& b) : handler(h), budget(b) {}

  // Runs one handler call; an exception stops the parser and is kept for feed().
  template <class F>
  void guarded(F&& f) {
    if (failure) return;
    try {
      f();
    } catch (...) {
      failure = std::current_exception();
      XML_StopParser(parser.get(), XML_FALSE);
    }
  }

  void close_text() {
    if (!in_text) return;
    in_text = false;
    handler.text_end();
  }

  static void on_start(void* data, const char* name, const char** attributes) {
    auto* s = static_cast<State*>(data);
    s->guarded([&] {
      s->close_text();
      s->budget.hold_nodes(1);
      ++s->depth;
      s->any_element = true;
      s->handler.start(local_name(name), XmlAttributes(attributes));
    });
  }

  static void on_end(void* data, const char*) {
    auto* s = static_cast<State*>(data);
    s->guarded([&] {
      s->close_text();
      --s->depth;
      s->budget.release_nodes(1);
      s->handler.end();
    });
  }

  static void on_chars(void* data, const char* chars, int len) {
    auto* s = static_cast<State*>(data);
    if (s->depth == 0) return;  // white space around the root
    s->guarded([&] {
      s->in_text = true;
      s->handler.text(std::string_view(chars, static_cast<size_t>(len)));
    });
  }

  static void on_comment(void* data, const char* text) {
    auto* s = static_cast<State*>(data);
    if (s->depth == 0) return;  // comments outside the root belong to no element
    s->guarded([&] {
      s->close_text();
      s->handler.comment(text);
    });
  }

  static void on_doctype(void* data, const char*, const char*, const char*, int) {
    auto* s = static_cast<State*>(data);
    s->doctype = true;
    XML_StopParser(s->parser.get(), XML_FALSE);
  }
};

const char* XmlAttributes::find(std::string_view name) const {
  for (const char** a = pairs_; a[0] != nullptr; a += 2)
    if (name == a[0]) return a[1];
  return nullptr;
}

XmlReader::XmlReader(XmlHandler& handler, ParseBudget& budget) : state_(std::make_unique<State>(handler, budget)) {
  state_->parser.reset(XML_ParserCreate(nullptr));
  XML_Parser p = state_->parser.get();
  if (!p) fail("out of memory");
  XML_SetUserData(p, state_.get());
  XML_SetElementHandler(p, &State::on_start, &State::on_end);
  XML_SetCharacterDataHandler(p, &State::on_chars);
  XML_SetCommentHandler(p, &State::on_comment);
  XML_SetStartDoctypeDeclHandler(p, &State::on_doctype);
  // No external entity handler is set: expat then never reads one.
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
}

XmlReader::~XmlReader() {
  // Elements still open when a parse stops are held no more.
  if (state_) state_->budget.release_nodes(state_->depth);
}

void XmlReader::feed(std::string_view piece, bool last) {
  State& s = *state_;
  XML_Parser p = s.parser.get();
  // Expat copies what it is handed into a buffer of its own: handed in pieces,
  // it holds a piece (and what a token left open keeps), never the document.
  constexpr size_t kChunk = size_t{1} << 16;
  size_t pos = 0;
  do {
    const size_t len = std::min(kChunk, piece.size() - pos);
    const bool final = last && pos + len == piece.size();
    if (XML_Parse(p, piece.data() + pos, static_cast<int>(len), final) != XML_STATUS_OK) {
      if (s.failure) std::rethrow_exception(s.failure);
      if (s.doctype) fail("document type declarations are not allowed");
      auto code = XML_GetErrorCode(p);
      fail(fmt::format("{} at line {}, column {}", XML_ErrorString(code), XML_GetCurrentLineNumber(p),
                       XML_GetCurrentColumnNumber(p) + 1));
    }
    pos += len;
  } while (pos < piece.size());
  if (!last) return;
  if (!s.any_element) fail("no root element");
  s.close_text();
}

void read_xml(std::string_view xml, XmlHandler& handler, ParseBudget& budget) {
  XmlReader reader(handler, budget);
  reader.feed(xml, true);
}

void NormalizedPieces::open(const char* joiner) {
  joiner_ = joiner;
  open_ = true;
  words_ = false;
  gap_ = false;
  line_feeds_ = 0;
}

size_t NormalizedPieces::add(std::string& out, std::string_view chunk) {
  const size_t before = out.size();
  size_t word = std::string_view::npos;  // where the run of word characters being passed began
  auto flush = [&](size_t end) {
    if (word == std::string_view::npos) return;
    if (!words_) {
      if (!out.empty()) out += joiner_;
      words_ = true;
    } else if (gap_) {
      out += line_feeds_ == 0 ? " " : line_feeds_ == 1 ? "\n" : "\n\n";
    }
    gap_ = false;
    line_feeds_ = 0;
    out.append(chunk.substr(word, end - word));
    word = std::string_view::npos;
  };
  for (size_t pos = 0; pos < chunk.size();) {
    const auto c = text::decode_utf8(chunk, pos);
    if (text::is_unicode_space(c.cp)) {
      flush(pos);
      if (words_) {
        gap_ = true;
        if (c.cp == '\n' && line_feeds_ < 2) ++line_feeds_;
      }
    } else if (word == std::string_view::npos) {
      word = pos;
    }
    pos += c.len;
  }
  flush(chunk.size());
  return out.size() - before;
}

void JoinedText::add(std::string_view piece, ParseBudget& budget) {
  if (!pieces_.is_open()) pieces_.open(" ");
  budget.add_text(pieces_.add(text_, piece));
}

std::string JoinedText::take() {
  end_piece();
  return settled_text(std::exchange(text_, {}));
}

bool needs_newline(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kBlocks = {"p",   "br",      "li",       "tr",        "div",
                                                               "row", "section", "text-box", "sheetData", "worksheet"};
  return std::find(kBlocks.begin(), kBlocks.end(), name) != kBlocks.end();
}

void XmlTextGatherer::start(std::string_view name, const XmlAttributes&) {
  first_child_of_block_ = needs_newline(name);
}

void XmlTextGatherer::end() { first_child_of_block_ = false; }

void XmlTextGatherer::open_piece(bool block) {
  piece_open_ = true;
  piece_block_ = block;
  separator_ = out_.size();
  // A block's text follows what came before it with a space too, never glued to
  // the last word.
  if (!out_.empty() && out_.back() != '\n') out_ += ' ';
  piece_start_ = out_.size();
  piece_has_text_ = false;
}

void XmlTextGatherer::close_piece() {
  if (!piece_open_) return;
  piece_open_ = false;
  close_trimmed(out_, separator_, piece_start_, piece_has_text_);
  if (piece_has_text_ && piece_block_) out_ += '\n';
}

void XmlTextGatherer::text(std::string_view piece) {
  if (!piece_open_) {
    // Only a text right after its element's start tag speaks for the element.
    open_piece(first_child_of_block_);
    first_child_of_block_ = false;
  }
  budget_.add_text(append_after_leading_space(out_, piece, piece_has_text_));
}

void XmlTextGatherer::text_end() { close_piece(); }

void XmlTextGatherer::comment(std::string_view text) {
  first_child_of_block_ = false;
  open_piece(false);
  budget_.add_text(append_after_leading_space(out_, text, piece_has_text_));
  close_piece();
}

std::string XmlTextGatherer::take() {
  close_piece();
  return normalize_text(out_);
}

std::string extract_xml_text(std::string_view xml, ParseBudget& budget) {
  XmlTextGatherer gatherer(budget);
  read_xml(xml, gatherer, budget);
  return gatherer.take();
}

std::string extract_xml_text(std::string_view xml) {
  ParseBudget budget;
  return extract_xml_text(xml, budget);
}

void BlockSlots::open(DocumentBlock block) {
  budget_.hold_nodes(1);
  blocks_.push_back(std::move(block));
  dropped_.push_back(false);
  open_.push_back(blocks_.size() - 1);
}

void BlockSlots::close(std::string text) {
  const size_t index = open_.back();
  open_.pop_back();
  if (!text.empty()) {
    blocks_[index].text = std::move(text);
    return;
  }
  budget_.release_nodes(1);
  if (index + 1 == blocks_.size()) {
    blocks_.pop_back();
    dropped_.pop_back();
    return;
  }
  // Blocks kept inside it come after it: it is taken out later, with many others
  // in one pass, so that nests of empty blocks cost no more than their number.
  dropped_[index] = true;
  if (++dropped_count_ > blocks_.size() / 2) compact();
}

void BlockSlots::compact() {
  size_t kept = 0;
  size_t open = 0;
  for (size_t i = 0; i < blocks_.size(); ++i) {
    if (dropped_[i]) continue;
    if (open < open_.size() && open_[open] == i) open_[open++] = kept;
    if (kept != i) blocks_[kept] = std::move(blocks_[i]);
    dropped_[kept] = false;
    ++kept;
  }
  blocks_.resize(kept);
  dropped_.resize(kept);
  dropped_count_ = 0;
}

std::vector<DocumentBlock> BlockSlots::take() {
  compact();
  dropped_.clear();
  return std::move(blocks_);
}

std::string settled_text(std::string text) {
  if (text.capacity() - text.size() > text.size() / 8 + 64) text.shrink_to_fit();
  return text;
}

std::string cut_block_text(std::string_view gathered, size_t begin, ParseBudget& budget) {
  // Past the joiner of its first piece, when text came before it.
  const std::string_view text = text::trim_space_start(gathered.substr(begin));
  budget.add_text(text.size());
  return std::string(text);
}

void XmlBlockGatherer::start(std::string_view local_name, const XmlAttributes& attributes) {
  if (!first_seen_ && !first_name_.empty() && local_name == first_name_) {
    first_seen_ = true;
    first_level_ = element_opens_.size() + 1;
  }
  auto block = block_of_(local_name, attributes);
  element_opens_.push_back(block.has_value());
  if (!block) return;
  if (block->label) budget_.add_text(block->label->size());
  slots_.open(
      DocumentBlock{.kind = block->kind, .text = {}, .label = std::move(block->label), .location = std::nullopt});
  begins_.push_back(gathered_.gathered().size());
}

void XmlBlockGatherer::end() {
  const bool opened = element_opens_.back();
  if (first_level_ == element_opens_.size()) {
    first_text_ = first_.take();
    first_level_ = 0;
  }
  element_opens_.pop_back();
  if (!opened) return;
  const size_t begin = begins_.back();
  begins_.pop_back();
  if (begins_.empty()) {
    slots_.close(gathered_.take());
    return;
  }
  slots_.close(cut_block_text(gathered_.gathered(), begin, budget_));
}

void XmlBlockGatherer::text(std::string_view piece) {
  if (!begins_.empty()) gathered_.add(piece, budget_);
  if (first_level_ > 0) first_.add(piece, budget_);
}

void XmlBlockGatherer::text_end() {
  if (!begins_.empty()) gathered_.end_piece();
  if (first_level_ > 0) first_.end_piece();
}

void XmlBlockGatherer::comment(std::string_view text) {
  if (!begins_.empty()) {
    gathered_.add(text, budget_);
    gathered_.end_piece();
  }
  if (first_level_ > 0) {
    first_.add(text, budget_);
    first_.end_piece();
  }
}

std::vector<DocumentBlock> XmlBlockGatherer::take_blocks() { return slots_.take(); }

}  // namespace uruz
