/*
 * Turns an HTML page into wrapped plain text. HtmlTree parses the page, then Renderer walks the
 * tree, maps each element to a Role and turns entering and leaving it into calls on Layout. Layout
 * gathers characters into a word, words into a line and whole lines into the output, so a word or
 * line is placed only when something after it ends it. Spaces and blank lines are kept as pending
 * requests and written only once more text follows. Both html_to_text overloads share this path;
 * one marks text cut at its bound, the other charges a ParseBudget and throws.
 */
#include "default_parser/html_text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <gumbo.h>

#include "default_parser/parse_budget.hpp"
#include "text/ascii_case.hpp"
#include "text/html_tree.hpp"

namespace uruz {
namespace {

using text::is_html_space;

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so "é", two bytes long, is
// one column.
size_t columns(std::string_view s) {
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Lines of words, wrapped at the width, under a stack of indentation levels.
class Layout {
 public:
  // A width of 0 becomes 1. With the indentation capped at half the width, a fresh unmarked line
  // then has room for at least one character, which preformatted() relies on.
  Layout(size_t width, size_t max_bytes) : width_(std::max<size_t>(width, 1)), max_bytes_(max_bytes) {}

  // Whether a line did not fit within the byte bound; nothing is taken after it.
  bool full() const { return full_; }

  // Characters of a word; words written without white space between them join.
  void append_word_chars(std::string_view chars) { word_ += chars; }

  // A place where a line may break; a space when the line goes on.
  void space() {
    flush_word();
    // A space at the start of a line is dropped, and several in a row leave just one pending.
    if (line_has_text_) space_pending_ = true;
  }

  // Ends the current line; asks for `blank` empty lines before the next text.
  void block_break(int blank) {
    flush_word();
    end_line();
    // The larger request wins, they do not add up: the end of one paragraph and the start of the
    // next both ask for 1 and get one blank line. Before the first output nothing is recorded, so
    // the text cannot begin with blank lines.
    if (!out_.empty()) blank_pending_ = std::max(blank_pending_, blank);
  }

  // A line break that also counts on an empty line (one more blank line).
  void hard_break() {
    flush_word();
    // Requests add up here, unlike in block_break: of two breaks between "a" and "b", the first
    // ends the line of "a" and the second adds one blank line.
    if (line_has_text_) {
      end_line();
    } else if (!out_.empty()) {
      ++blank_pending_;
    }
  }

  // Preformatted text: white space kept, lines broken only where they are
  // wider than the width.
  void preformatted(std::string_view text) {
    flush_word();
    for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      // Dropped so that "\r\n" counts as one line break.
      if (c == '\r') continue;
      if (c == '\n') {
        hard_break();
        continue;
      }
      if (!line_has_text_) start_line();
      // A lead byte takes its continuation bytes with it, so a wrap never falls inside a character
      // and the whole sequence counts as one column.
      size_t len = 1;
      if ((static_cast<unsigned char>(c) & 0xC0) == 0xC0)
        while (i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80) ++len;
      // Wrapping before the character is placed keeps line_cols_ below width_ from here on, so the
      // tab stop computed below lies past line_cols_ and the subtraction cannot wrap around.
      if (line_cols_ >= width_) {
        end_line();
        start_line();
      }
      if (c == '\t') {
        // Tab stops are every 8 columns, counted from the left edge with the indentation included:
        // from column 3 to 8, from 8 to 16, but no further than the width.
        size_t to = std::min(width_, (line_cols_ / 8 + 1) * 8);
        line_.append(to - line_cols_, ' ');
        line_cols_ = to;
      } else {
        line_.append(text.substr(i, len));
        ++line_cols_;
      }
      i += len - 1;
    }
  }

  void indent(size_t by) { indent_ += by; }
  void outdent(size_t by) { indent_ -= by; }

  // The next line that gets text starts with `marker`, right before the
  // indentation (a list item's mark in front of its text).
  void mark_next_line(std::string marker) {
    // Text still pending belongs in front of the mark, so its line is ended first. A mark that no
    // text has used yet is replaced: an item that opens directly with a nested item shows only the
    // inner mark.
    flush_word();
    end_line();
    marker_ = std::move(marker);
  }
  void drop_marker() { marker_.clear(); }

  std::string finish() {
    flush_word();
    end_line();
    // Each stored line ends in "\n", so the last one is taken off. Pending blank lines are written
    // only in front of a later line and so never trail.
    if (!out_.empty()) out_.pop_back();
    return std::move(out_);
  }

 private:
  // Only the indentation shown is capped; indent_ keeps the full sum, so that each outdent() takes
  // off exactly what its indent() added. At width 80, a sum of 60 shows as 40.
  size_t effective_indent() const { return std::min(indent_, width_ / 2); }

  void start_line() {
    size_t indent = effective_indent();
    line_.clear();
    if (!marker_.empty()) {
      size_t marker_cols = columns(marker_);
      // The mark hangs to the left of the text column. In a nested "- " item the indentation is 4,
      // so 2 spaces and the mark come first and the text starts at column 4, as do its wrapped
      // lines. If the cap leaves less room than the mark needs, the mark starts at column 0.
      size_t before = indent > marker_cols ? indent - marker_cols : 0;
      line_.append(before, ' ');
      line_ += marker_;
      line_cols_ = before + marker_cols;
      marker_.clear();
    } else {
      line_.append(indent, ' ');
      line_cols_ = indent;
    }
    line_has_text_ = true;
    space_pending_ = false;
  }

  void flush_word() {
    if (word_.empty()) return;
    size_t cols = columns(word_);
    if (!line_has_text_) {
      start_line();
    } else if (space_pending_) {
      // The space counts towards the width: at width 10 with 6 columns used, a word of 3 fits
      // exactly and a word of 4 moves to a new line. A word wider than the whole line is never
      // split.
      if (line_cols_ + 1 + cols > width_ && line_cols_ > effective_indent()) {
        end_line();
        start_line();
      } else {
        line_ += ' ';
        ++line_cols_;
      }
    }
    line_ += word_;
    line_cols_ += cols;
    word_.clear();
    space_pending_ = false;
  }

  void end_line() {
    if (!line_has_text_) return;
    line_has_text_ = false;
    space_pending_ = false;
    while (!line_.empty() && line_.back() == ' ') line_.pop_back();
    // Trailing spaces are gone by now, so a preformatted line of nothing but spaces counts as one
    // more blank line, as in hard_break().
    if (line_.empty()) {
      if (!out_.empty()) ++blank_pending_;
      return;
    }
    const size_t blank = out_.empty() ? 0 : static_cast<size_t>(blank_pending_);
    // Pending blank lines, the line and its "\n" are counted together, so a line goes in whole or
    // not at all. With a bound of 10 and "hello\n" stored, "abc" fits (6 + 3 + 1) and "abcd" does
    // not. Once set, full_ stays set, so a shorter later line cannot follow a dropped one.
    if (full_ || out_.size() + blank + line_.size() + 1 > max_bytes_) {
      full_ = true;
      line_.clear();
      return;
    }
    if (!out_.empty()) out_.append(static_cast<size_t>(blank_pending_), '\n');
    blank_pending_ = 0;
    out_ += line_;
    out_ += '\n';
  }

  size_t width_;
  size_t max_bytes_;
  bool full_ = false;
  std::string out_;
  std::string line_;
  size_t line_cols_ = 0;
  bool line_has_text_ = false;  // a line has been started (its prefix written)
  bool space_pending_ = false;
  std::string word_;
  int blank_pending_ = 0;
  size_t indent_ = 0;
  std::string marker_;
};

// How an element affects the layout. Skip, Break and Image are finished within enter() and get no
// stack frame, so leave() never sees them.
enum class Role : uint8_t { Inline, Skip, Line, Paragraph, List, Item, Quote, Row, Cell, Break, Pre, Image };

Role role_of(GumboTag tag) {
  // Tested before the table, so a hidden element is skipped whatever role its tag has below.
  if (is_hidden_element(tag)) return Role::Skip;
  switch (tag) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_DL: return Role::Paragraph;
    case GUMBO_TAG_UL:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_MENU: return Role::List;
    case GUMBO_TAG_LI: return Role::Item;
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_DD: return Role::Quote;
    case GUMBO_TAG_TR: return Role::Row;
    case GUMBO_TAG_TD:
    case GUMBO_TAG_TH: return Role::Cell;
    case GUMBO_TAG_BR: return Role::Break;
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_LISTING:
    case GUMBO_TAG_XMP:
    case GUMBO_TAG_PLAINTEXT: return Role::Pre;
    case GUMBO_TAG_IMG: return Role::Image;
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_CENTER:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_LEGEND:
    case GUMBO_TAG_OPTION:
    case GUMBO_TAG_BODY:
    case GUMBO_TAG_HTML: return Role::Line;
    default: return Role::Inline;
  }
}

constexpr size_t kQuoteIndent = 2;

// One open list. The number advances only for items of ordered lists.
struct ListState {
  bool ordered = false;
  long next = 1;
};

class Renderer {
 public:
  Renderer(size_t width, size_t max_bytes) : layout_(width, max_bytes) {}

  // Whether the text was cut at the byte bound.
  bool cut() const { return layout_.full(); }

  std::string render(const GumboNode* root) {
    stack_.push_back(Frame{root, 0, Role::Line, 0});
    while (!stack_.empty() && !layout_.full()) {
      Frame& top = stack_.back();
      const GumboVector* children = child_list(top.node);
      if (children == nullptr || top.next_child >= children->length) {
        leave(top);
        stack_.pop_back();
        continue;
      }
      // next_child is advanced before visit(), which may push a frame and reallocate stack_; top
      // must not be used after that call.
      const auto* child = static_cast<const GumboNode*>(children->data[top.next_child++]);
      visit(child);
    }
    return layout_.finish();
  }

 private:
  struct Frame {
    const GumboNode* node;
    unsigned next_child;
    Role role;
    size_t undo_indent;  // what leaving this element takes off the indentation
  };

  static const GumboVector* child_list(const GumboNode* node) {
    if (node->type == GUMBO_NODE_DOCUMENT) return &node->v.document.children;
    if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) return &node->v.element.children;
    return nullptr;
  }

  void visit(const GumboNode* node) {
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      // White space between elements matters too: it is what separates the words of two
      // neighbouring inline elements.
      case GUMBO_NODE_WHITESPACE: text(node->v.text.text); return;
      case GUMBO_NODE_ELEMENT: enter(node); return;
      default: return;  // comments, templates
    }
  }

  void text(std::string_view chars) {
    // Inside a table cell even preformatted text is collapsed, to keep the row on one line.
    if (pre_depth_ > 0 && cell_depth_ == 0) {
      layout_.preformatted(chars);
      return;
    }
    size_t start = 0;
    // Runs one step past the end to hand over the last piece. No space follows that piece, so a
    // word continued in the next inline element stays joined.
    for (size_t i = 0; i <= chars.size(); ++i) {
      if (i < chars.size() && !is_html_space(chars[i])) continue;
      if (i > start) layout_.append_word_chars(chars.substr(start, i - start));
      if (i < chars.size()) layout_.space();
      start = i + 1;
    }
  }

  void block(int blank) {
    // In a cell a block boundary shrinks to a space, since a line break would split the table row.
    if (cell_depth_ > 0) {
      layout_.space();
    } else {
      layout_.block_break(blank);
    }
  }

  void enter(const GumboNode* node) {
    const GumboElement& element = node->v.element;
    Role role = role_of(element.tag);
    Frame frame{node, 0, role, 0};
    switch (role) {
      // No frame is pushed, so the children are never visited.
      case Role::Skip: return;
      case Role::Break:
        if (cell_depth_ > 0) {
          layout_.space();
        } else {
          layout_.hard_break();
        }
        return;
      case Role::Image:
        if (const GumboAttribute* alt = gumbo_get_attribute(&element.attributes, "alt")) {
          layout_.space();
          text(alt->value);
          layout_.space();
        }
        return;
      case Role::Inline: break;
      case Role::Line: block(0); break;
      case Role::Paragraph: block(1); break;
      case Role::Pre:
        block(1);
        ++pre_depth_;
        break;
      case Role::List: {
        // A list nested in an item follows the item's line; others stand apart.
        block(lists_.empty() ? 1 : 0);
        ListState list{.ordered = element.tag == GUMBO_TAG_OL};
        if (const GumboAttribute* start = gumbo_get_attribute(&element.attributes, "start")) {
          char* end = nullptr;
          long value = std::strtol(start->value, &end, 10);
          // The value counts only when the whole attribute is a number: "5" numbers the items from
          // 5, while "5a" or an empty value leaves the start at 1.
          if (end != start->value && *end == '\0') list.next = value;
        }
        lists_.push_back(list);
        break;
      }
      case Role::Item: {
        if (cell_depth_ > 0) {
          layout_.space();
          break;
        }
        std::string marker = "- ";
        if (!lists_.empty() && lists_.back().ordered) marker = std::to_string(lists_.back().next++) + ". ";
        // The indentation grows by the mark's own length, 2 for "- " and 4 for "10. ", so the text
        // lines up behind it; leave() takes the same amount off.
        frame.undo_indent = marker.size();
        layout_.indent(marker.size());
        layout_.mark_next_line(std::move(marker));
        break;
      }
      case Role::Quote:
        block(element.tag == GUMBO_TAG_BLOCKQUOTE ? 1 : 0);
        if (cell_depth_ == 0) {
          frame.undo_indent = kQuoteIndent;
          layout_.indent(kQuoteIndent);
        }
        break;
      case Role::Row:
        block(0);
        rows_.push_back(0);
        break;
      case Role::Cell:
        // The first cell sees a count of 0 and gets no bar; later ones do, giving "a | b". A count
        // per open row keeps a nested table from disturbing the outer one.
        if (!rows_.empty() && rows_.back()++ > 0) {
          layout_.space();
          layout_.append_word_chars("|");
        }
        layout_.space();
        ++cell_depth_;
        break;
    }
    stack_.push_back(frame);
  }

  void leave(const Frame& frame) {
    switch (frame.role) {
      case Role::Line: block(0); break;
      case Role::Paragraph: block(1); break;
      case Role::Pre:
        --pre_depth_;
        block(1);
        break;
      case Role::List:
        // Popped before the test, mirroring enter(), which tests before pushing: the outermost
        // list gets a blank line on both sides, a nested one none.
        lists_.pop_back();
        block(lists_.empty() ? 1 : 0);
        break;
      case Role::Item:
        // Inner cells have been left by now, so cell_depth_ is what it was in enter() and both
        // take the same branch.
        if (cell_depth_ > 0) break;
        layout_.block_break(0);
        // An item without text still has its mark waiting; it must not land on whatever text comes
        // next.
        layout_.drop_marker();
        break;
      case Role::Quote: block(frame.node->v.element.tag == GUMBO_TAG_BLOCKQUOTE ? 1 : 0); break;
      case Role::Row:
        rows_.pop_back();
        block(0);
        break;
      case Role::Cell:
        --cell_depth_;
        layout_.space();
        break;
      default: break;
    }
    // Last, because the breaks above may only now place the element's final word, which still
    // needs its indentation.
    layout_.outdent(frame.undo_indent);
  }

  Layout layout_;
  std::vector<Frame> stack_;
  std::vector<ListState> lists_;
  std::vector<unsigned> rows_;  // cells seen so far in each open row
  int pre_depth_ = 0;
  int cell_depth_ = 0;
};

}  // namespace

std::string html_to_text(std::string_view html, size_t width, size_t max_bytes) {
  HtmlTree tree(html);
  if (tree.document() == nullptr) return {};
  Renderer renderer(width, max_bytes);
  std::string text = renderer.render(tree.document());
  if (renderer.cut()) {
    // The mark comes on top of max_bytes, and stands alone when not even the first line fitted.
    if (!text.empty()) text += '\n';
    text += kTruncatedMark;
  }
  return text;
}

std::string html_to_text(std::string_view html, size_t width, ParseBudget& budget) {
  // A page of more text than is left is not parsed; the tree is held while it
  // renders, and its text is charged once, as the rendered text built from it.
  HtmlTree tree(html, budget.nodes_left(), budget.text_left());
  if (tree.text_bytes() > budget.text_left()) budget.add_text(tree.text_bytes());  // throws: it was left unparsed
  budget.hold_nodes(tree.nodes());  // throws when it was left unparsed for its nodes
  std::string text;
  if (tree.document() != nullptr) {
    const uint64_t left = budget.text_left();
    // One byte more than is left, because Layout also counts the final "\n" that finish() removes:
    // with 5 bytes left, "hello" needs a bound of 6. The test keeps the + 1 from wrapping to 0.
    Renderer renderer(width, left >= SIZE_MAX ? SIZE_MAX : static_cast<size_t>(left) + 1);
    text = renderer.render(tree.document());
    if (renderer.cut()) budget.add_text(budget.text_left() + 1);  // throws
    budget.add_text(text.size());
  }
  // Given back so that the blocks the caller makes from the text can use the room.
  budget.release_nodes(tree.nodes());
  return text;
}

}  // namespace uruz
