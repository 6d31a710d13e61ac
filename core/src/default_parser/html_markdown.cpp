/*
 * Walks the parsed HTML tree with its own stack of frames, so nesting depth costs heap and not
 * call stack, and writes Markdown as it goes. Arriving at an element runs enter(), running out of
 * children runs leave(), which closes what enter() opened. Words and inline markup gather in one
 * paragraph buffer; end_block() cuts that into lines, and write_line() adds the prefixes of the
 * open lists and quotes and checks the byte bound. Inside a table cell the same buffer holds the
 * cell, and the table is written whole when it closes. Cells and headings must stay on one line,
 * so block elements inside them only leave a space.
 */
#include "default_parser/html_markdown.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "default_parser/html_text.hpp"
#include "text/ascii_case.hpp"
#include "text/html_tree.hpp"

namespace uruz {
namespace {

using text::is_html_space;

// Null for text, comments and other leaves, which the walks take as no children.
const GumboVector* child_list(const GumboNode* node) {
  if (node->type == GUMBO_NODE_DOCUMENT) return &node->v.document.children;
  if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) return &node->v.element.children;
  return nullptr;
}

const GumboNode* child_at(const GumboVector* children, unsigned i) {
  return static_cast<const GumboNode*>(children->data[i]);
}

// `node` must be an element, since its element member is read unchecked. The string belongs to the
// tree.
const char* attribute(const GumboNode* node, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&node->v.element.attributes, name);
  return a ? a->value : nullptr;
}

// Elements that stand on lines of their own (headings, lists, quotes, tables and
// preformatted text have their own handling).
bool is_block(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_CENTER:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_LEGEND:
    case GUMBO_TAG_BODY:
    case GUMBO_TAG_HTML: return true;
    default: return false;
  }
}

// 0 doubles as "not a heading", which enter() relies on in its test.
int heading_level(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_H1: return 1;
    case GUMBO_TAG_H2: return 2;
    case GUMBO_TAG_H3: return 3;
    case GUMBO_TAG_H4: return 4;
    case GUMBO_TAG_H5: return 5;
    case GUMBO_TAG_H6: return 6;
    default: return 0;
  }
}

bool is_pre(GumboTag tag) {
  return tag == GUMBO_TAG_PRE || tag == GUMBO_TAG_LISTING || tag == GUMBO_TAG_XMP || tag == GUMBO_TAG_PLAINTEXT;
}

// The text under `root` as written, white space kept; <br> is a line feed.
std::string raw_text(const GumboNode* root) {
  std::string out;
  std::vector<std::pair<const GumboNode*, unsigned>> stack{{root, 0}};
  while (!stack.empty()) {
    // These are references into the stack: `next` has to be advanced before emplace_back() below,
    // which may move the frames.
    auto& [node, next] = stack.back();
    const GumboVector* children = child_list(node);
    if (children == nullptr || next >= children->length) {
      stack.pop_back();
      continue;
    }
    const GumboNode* child = child_at(children, next++);
    switch (child->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE: out += child->v.text.text; break;
      case GUMBO_NODE_ELEMENT:
        if (child->v.element.tag == GUMBO_TAG_BR) out += '\n';
        else if (!is_hidden_element(child->v.element.tag)) stack.emplace_back(child, 0);
        break;
      default: break;
    }
  }
  return out;
}

// The longest run of `c` in `text`.
size_t longest_run(std::string_view text, char c) {
  // Code fences are made one backtick longer than this, so that the code cannot close them.
  size_t best = 0, run = 0;
  for (char x : text) {
    run = x == c ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

// A link or image target as Markdown takes it: in angle brackets when it holds
// white space or parentheses.
std::string link_target(std::string_view url) {
  // For example "a (1).png" becomes "<a (1).png>", while "a.png" stays as it is.
  bool wrap = std::any_of(url.begin(), url.end(), [](char c) { return is_html_space(c) || c == '(' || c == ')'; });
  if (!wrap) return std::string(url);
  std::string out = "<";
  for (char c : url) {
    if (c == '<' || c == '>') out += '\\';
    // A target in angle brackets cannot run over a line end, so line ends turn into spaces.
    out += c == '\n' || c == '\r' ? ' ' : c;
  }
  return out + ">";
}

// An open list; `next` is the number its next item takes and counts only when `ordered`.
struct MarkdownList {
  bool ordered = false;
  long next = 1;
};

// A table being gathered. Rows are added as they open and cells as they close; nothing is written
// before the table ends, because the column count is known only then.
struct TableState {
  std::vector<std::vector<std::string>> rows;
  bool head_row = false;  // the first row is made of <th> cells
};

// What leave() has to close for a frame. Inline means nothing, and is also what a row or cell
// outside its proper place gets.
enum class Kind { Inline, Block, Heading, List, Item, Quote, Table, Row, Cell, Emphasis, Strong, Link };

// Serves one conversion: convert() moves the output away and the other state is not reset.
class Converter {
 public:
  explicit Converter(size_t max_bytes) : max_bytes_(max_bytes) {}

  // Whether a line did not fit within the byte bound; nothing is written after it.
  bool cut() const { return full_; }

  // The root counts as a block. The loop also ends once a line did not fit, leaving the rest of
  // the tree unread.
  std::string convert(const GumboNode* root) {
    stack_.push_back(Frame{root, 0, Kind::Block, 0, {}});
    while (!stack_.empty() && !full_) {
      Frame& top = stack_.back();
      const GumboVector* children = child_list(top.node);
      if (children == nullptr || top.next_child >= children->length) {
        // The frame is moved off the stack first, so leave() sees only the enclosing elements
        // there.
        Frame done = std::move(top);
        stack_.pop_back();
        leave(done);
        continue;
      }
      // The child index advances before the visit, which may push a frame and so invalidate `top`.
      visit(child_at(children, top.next_child++));
    }
    // Text after the last block element is still in the buffer here.
    end_block(0);
    while (!out_.empty() && out_.back() == '\n') out_.pop_back();
    return std::move(out_);
  }

 private:
  struct Frame {
    const GumboNode* node;
    unsigned next_child;
    Kind kind;
    size_t mark;       // where an inline element's text starts in `inline_`
    std::string href;  // a link's target
  };

  void visit(const GumboNode* node) {
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE: text(node->v.text.text); return;
      case GUMBO_NODE_ELEMENT: enter(node); return;
      default: return;
    }
  }

  // --- inline text -----------------------------------------------------------

  void text(std::string_view chars) {
    // The loop runs one step past the end to write the last word. White space is only remembered,
    // so a run of it shrinks to one space, and words from adjoining elements with none between
    // them stay joined.
    size_t start = 0;
    for (size_t i = 0; i <= chars.size(); ++i) {
      if (i < chars.size() && !is_html_space(chars[i])) continue;
      if (i > start) word(chars.substr(start, i - start));
      if (i < chars.size()) pending_space_ = true;
      start = i + 1;
    }
  }

  // Writes the pending space when the line goes on. Space right after opening
  // markup ("<i> x") goes before it: Markdown takes "* x*" for no emphasis.
  void space_before() {
    // For "a<i> x" the buffer is "a*" with the markup starting at 1. The space goes in at 1,
    // giving "a *", and the frame's mark moves from 2 to 3 so that close_inline() still finds the
    // start of its text.
    if (pending_space_ && opened_at_) {
      size_t at = *opened_at_;
      if (at > 0 && inline_[at - 1] != ' ' && inline_[at - 1] != '\n') {
        inline_.insert(at, 1, ' ');
        for (Frame& f : stack_)
          if (f.mark > at) ++f.mark;
      }
      pending_space_ = false;
    }
    // A paragraph or a line after a break does not begin with a space.
    if (pending_space_ && !inline_.empty() && inline_.back() != '\n') inline_ += ' ';
    pending_space_ = false;
    // Text or markup follows directly, so a later space belongs after it and not before the
    // opening markup.
    opened_at_.reset();
  }

  // `w` must not be empty, as its first character is read.
  void word(std::string_view w) {
    space_before();
    const bool line_start = inline_.empty() || inline_.back() == '\n';
    if (line_start) {
      // What would open a heading, a quote, a list item or a numbered item.
      bool marker = w.front() == '>' || std::all_of(w.begin(), w.end(), [](char c) { return c == '#'; }) || w == "-" ||
                    w == "+" || w == "=" || w == "---";
      if (marker) inline_ += '\\';
      size_t digits = 0;
      while (digits < w.size() && w[digits] >= '0' && w[digits] <= '9') ++digits;
      // "1." becomes "1\." and "2)" becomes "2\)", while a bare "12" cannot open a list and stays.
      if (digits > 0 && digits < w.size() && (w[digits] == '.' || w[digits] == ')')) {
        inline_.append(w.substr(0, digits));
        inline_ += '\\';
        w.remove_prefix(digits);
      }
    }
    for (char c : w) {
      switch (c) {
        case '\\':
        case '`':
        case '*':
        case '_':
        case '[':
        case ']':
        case '<': inline_ += '\\'; break;
        case '|':
          // A bare pipe would end the table cell; elsewhere it is plain text.
          if (cell_depth_ > 0) inline_ += '\\';
          break;
        default: break;
      }
      inline_ += c;
    }
  }

  // Markup written as it is, joined to what follows.
  void markup(std::string_view m) {
    // Nothing is escaped here, so callers escape what comes from the page.
    space_before();
    inline_ += m;
  }

  void open_inline(Frame& frame, std::string_view m) {
    // The test matters: space_before() also forgets `opened_at_`, which has to survive when
    // elements open back to back.
    if (pending_space_) space_before();
    // Only the outermost start is kept. In "<b><i> x" the markup starts at 0 and 2, and the space
    // belongs before 0.
    if (!opened_at_) opened_at_ = inline_.size();
    inline_ += m;
    frame.mark = inline_.size();
  }

  // Closes an inline element opened at `frame.mark` with `m`; an element without
  // text leaves nothing, not even its opening markup.
  void close_inline(const Frame& frame, std::string_view open, std::string_view m) {
    // An unchanged length is taken as no text. A space seen inside stays pending, so "a<b> </b>c"
    // still comes out as "a c".
    if (inline_.size() == frame.mark) {
      inline_.resize(frame.mark - open.size());
      // Forgotten only if it pointed at the markup just removed; an enclosing element opened
      // earlier keeps its start.
      if (opened_at_ && *opened_at_ >= inline_.size()) opened_at_.reset();
      return;
    }
    opened_at_.reset();
    inline_ += m;
  }

  void hard_break() {
    // A line feed would split the cell or heading, so the break becomes a space.
    if (cell_depth_ > 0 || heading_depth_ > 0) {
      pending_space_ = true;
      return;
    }
    // Two spaces before the line feed are Markdown's hard break. Several breaks in a row give one,
    // and a break before any text gives none.
    if (!inline_.empty() && inline_.back() != '\n') inline_ += "  \n";
    pending_space_ = false;
  }

  void inline_code(const GumboNode* node) {
    std::string code = raw_text(node);
    for (char& c : code)
      if (c == '\n' || c == '\r') c = ' ';
    // Blank code would give an empty code span, so it counts as white space.
    if (std::all_of(code.begin(), code.end(), is_html_space)) {
      if (!code.empty()) pending_space_ = true;
      return;
    }
    // Code holding two backticks in a row gets a fence of three. The padding keeps a backtick at
    // either end of the code from joining the fence.
    std::string fence(longest_run(code, '`') + 1, '`');
    bool pad = code.front() == '`' || code.back() == '`';
    markup(fence + (pad ? " " : "") + code + (pad ? " " : "") + fence);
  }

  void image(const GumboNode* node) {
    const char* src = attribute(node, "src");
    if (src == nullptr || *src == '\0') return;
    std::string alt;
    if (const char* a = attribute(node, "alt")) {
      // text() writes to `inline_`, so the paragraph is parked in `alt` while the description is
      // gathered and escaped, then swapped back. The pending space is put aside too, as it belongs
      // before the image.
      std::swap(alt, inline_);
      bool space = pending_space_;
      pending_space_ = false;
      text(a);
      std::swap(alt, inline_);
      pending_space_ = space;
    }
    markup("![" + alt + "](" + link_target(src) + ")");
  }

  // --- blocks ------------------------------------------------------------------

  // The prefix of every line in the current container; the first line of a list
  // item carries its marker in place of the indentation of its other lines.
  // Only the outer kMarkdownPrefixLevels containers write their prefix; the
  // marker of an item deeper down follows them.
  std::string prefix(bool with_marker) const {
    // A numbered item inside a quote has the prefixes "> " and three spaces: its first line begins
    // "> 1. " and its later ones ">" and four spaces.
    std::string p;
    const size_t shown = std::min(prefixes_.size(), kMarkdownPrefixLevels);
    for (size_t i = 0; i < shown; ++i)
      p += with_marker && marker_ && marker_->level == i ? marker_->text : prefixes_[i];
    if (with_marker && marker_ && marker_->level >= shown) p += marker_->text;
    return p;
  }

  void write_line(std::string_view line) {
    if (full_) return;
    std::string text;
    if (wrote_ && blank_ > 0) {
      // Blank lines belong to the containers open when they were asked for.
      std::string p;
      // Containers may have closed since the request, so the depth is also held to those still
      // open.
      const size_t shown = std::min({blank_depth_, prefixes_.size(), kMarkdownPrefixLevels});
      for (size_t i = 0; i < shown; ++i) p += prefixes_[i];
      while (!p.empty() && p.back() == ' ') p.pop_back();
      for (int i = 0; i < blank_; ++i) text += p + "\n";
    }
    // Blank lines, prefix and text are put together before the bound is checked, so they are
    // written together or not at all.
    text += prefix(true);
    text += line;
    while (!text.empty() && text.back() == ' ' && line.empty()) text.pop_back();
    text += '\n';
    if (out_.size() + text.size() > max_bytes_) {
      // Final: a shorter line that would still fit is not written either, so the output ends at
      // the first gap.
      full_ = true;
      return;
    }
    blank_ = 0;
    // Only now is the marker used up; the item's further lines get its indentation.
    marker_.reset();
    out_ += text;
    wrote_ = true;
  }

  // Asks for `n` blank lines before the next line written.
  void want_blank(int n) {
    // Nothing is asked for before the first line, so the output does not start with blank lines.
    if (!wrote_ || n == 0) return;
    // Repeated requests merge, and the shallower depth wins. After a paragraph ending a quote, the
    // quote's own request lowers the depth from 1 to 0, so the blank line carries no ">".
    blank_depth_ = blank_ > 0 ? std::min(blank_depth_, prefixes_.size()) : prefixes_.size();
    blank_ = std::max(blank_, n);
  }

  // An item whose marker is still pending gets a line of its own, so that no
  // item goes missing (an empty one, or one that opens with a nested list).
  void flush_marker() {
    // An empty line takes the marker with its trailing space cut, so an empty item reads "-".
    if (marker_) write_line("");
  }

  // Writes the paragraph being gathered, then asks for `blank` blank lines before
  // the next block.
  void end_block(int blank) {
    // The gathering state is cleared even when there is no text, so no space or markup position
    // leaks into the next block.
    std::string text = std::move(inline_);
    inline_.clear();
    pending_space_ = false;
    opened_at_.reset();
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
    if (!text.empty()) {
      // Line feeds in the text come from hard breaks; each piece becomes a line with the container
      // prefix.
      size_t start = 0;
      while (start <= text.size() && !full_) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        write_line(std::string_view(text).substr(start, end - start));
        start = end + 1;
      }
    }
    // The first block of a list item follows its marker directly.
    if (!marker_) want_blank(blank);
  }

  // For elements that may also occur in a cell or heading, where they only part words.
  void block_break(int blank) {
    if (cell_depth_ > 0 || heading_depth_ > 0) {
      pending_space_ = true;
      return;
    }
    end_block(blank);
  }

  void code_block(const GumboNode* node) {
    std::string code = raw_text(node);
    // The fences have lines of their own, so one leading line feed and the trailing ones would
    // only show as empty lines.
    std::erase(code, '\r');
    if (!code.empty() && code.front() == '\n') code.erase(0, 1);
    while (!code.empty() && code.back() == '\n') code.pop_back();
    if (cell_depth_ > 0 || heading_depth_ > 0) {
      inline_code(node);
      return;
    }
    end_block(1);
    std::string language;
    const GumboVector& children = node->v.element.children;
    const char* cls = attribute(node, "class");
    // A class on a <code> that is the only child wins over the one on the outer element.
    if (children.length == 1 && child_at(&children, 0)->type == GUMBO_NODE_ELEMENT &&
        child_at(&children, 0)->v.element.tag == GUMBO_TAG_CODE)
      if (const char* inner = attribute(child_at(&children, 0), "class")) cls = inner;
    if (cls != nullptr) {
      std::string_view classes = cls;
      size_t at = classes.find("language-");
      // The match must begin a class name: "hljs language-cpp" gives "cpp", while "xlanguage-cpp"
      // gives none.
      if (at != std::string_view::npos && (at == 0 || is_html_space(classes[at - 1]))) {
        classes.remove_prefix(at + 9);
        size_t end = 0;
        while (end < classes.size() && !is_html_space(classes[end])) ++end;
        language = classes.substr(0, end);
      }
    }
    // At least three backticks, and four when the code itself has a run of three.
    std::string fence(std::max<size_t>(3, longest_run(code, '`') + 1), '`');
    write_line(fence + language);
    size_t start = 0;
    // Code without text leaves the two fences with no line between them.
    while (!code.empty() && start <= code.size() && !full_) {
      size_t end = code.find('\n', start);
      if (end == std::string::npos) end = code.size();
      write_line(std::string_view(code).substr(start, end - start));
      start = end + 1;
    }
    write_line(fence);
    want_blank(1);
  }

  void write_table(const TableState& table) {
    // The widest row sets the width and shorter rows are filled with empty cells. A table without
    // cells writes nothing.
    size_t columns = 0;
    for (const auto& row : table.rows) columns = std::max(columns, row.size());
    if (columns == 0) return;
    auto line = [columns](const std::vector<std::string>& cells) {
      std::string out = "|";
      for (size_t i = 0; i < columns; ++i) {
        out += ' ';
        out += i < cells.size() ? cells[i] : "";
        out += " |";
      }
      return out;
    };
    end_block(1);
    size_t first = 0;
    if (table.head_row) {
      write_line(line(table.rows[0]));
      first = 1;
    } else {
      // A pipe table needs a head line, so rows without one get an empty head, "|  |  |" for two
      // columns, and the first row stays with the data.
      write_line(line(std::vector<std::string>(columns)));
    }
    std::string rule = "|";
    for (size_t i = 0; i < columns; ++i) rule += " --- |";
    write_line(rule);
    for (size_t r = first; r < table.rows.size() && !full_; ++r) write_line(line(table.rows[r]));
    want_blank(1);
  }

  // --- the walk ----------------------------------------------------------------

  void enter(const GumboNode* node) {
    // Elements handled whole here, such as preformatted text, images and inline code, return
    // without a frame, so their children are not walked again. The others push a frame whose kind
    // tells leave() what to close.
    const GumboTag tag = node->v.element.tag;
    if (is_hidden_element(tag)) return;
    Frame frame{node, 0, Kind::Inline, 0, {}};
    if (int level = heading_level(tag)) {
      // Has to come before the depth is raised, or it would add a space where the preceding
      // paragraph should end.
      block_break(1);
      // A heading within a heading or cell adds its text without "#" marks.
      if (heading_depth_ == 0 && cell_depth_ == 0) markup(std::string(static_cast<size_t>(level), '#') + " ");
      frame.kind = Kind::Heading;
      ++heading_depth_;
      stack_.push_back(std::move(frame));
      return;
    }
    if (is_pre(tag)) {
      code_block(node);
      return;
    }
    switch (tag) {
      case GUMBO_TAG_BR: hard_break(); return;
      case GUMBO_TAG_HR:
        if (cell_depth_ > 0 || heading_depth_ > 0) return;
        end_block(1);
        write_line("---");
        want_blank(1);
        return;
      case GUMBO_TAG_IMG: image(node); return;
      case GUMBO_TAG_CODE:
      case GUMBO_TAG_KBD:
      case GUMBO_TAG_SAMP:
      case GUMBO_TAG_TT: inline_code(node); return;
      case GUMBO_TAG_EM:
      case GUMBO_TAG_I:
      case GUMBO_TAG_CITE:
      case GUMBO_TAG_VAR:
        frame.kind = Kind::Emphasis;
        open_inline(frame, "*");
        break;
      case GUMBO_TAG_STRONG:
      case GUMBO_TAG_B:
        frame.kind = Kind::Strong;
        open_inline(frame, "**");
        break;
      case GUMBO_TAG_A:
        if (const char* href = attribute(node, "href"); href && *href) {
          frame.kind = Kind::Link;
          frame.href = href;
          open_inline(frame, "[");
        }
        break;
      case GUMBO_TAG_UL:
      case GUMBO_TAG_OL:
      case GUMBO_TAG_MENU: {
        frame.kind = Kind::List;
        if (cell_depth_ > 0 || heading_depth_ > 0) {
          pending_space_ = true;
          break;
        }
        // A blank line parts an outermost list from the text before it; a nested one follows its
        // item's text directly.
        end_block(lists_.empty() ? 1 : 0);
        MarkdownList list{.ordered = tag == GUMBO_TAG_OL};
        if (const char* start = attribute(node, "start")) {
          char* end = nullptr;
          long value = std::strtol(start, &end, 10);
          // Only a value that is a number to its end counts: "5" starts at 5, "5a" leaves the
          // start at 1.
          if (end != start && *end == '\0') list.next = value;
        }
        lists_.push_back(list);
        break;
      }
      case GUMBO_TAG_LI: {
        frame.kind = Kind::Item;
        if (cell_depth_ > 0 || heading_depth_ > 0) {
          pending_space_ = true;
          break;
        }
        // Text before the item goes out under the old prefixes. Then an enclosing item's unwritten
        // marker is flushed, since `marker_` holds just one and would be overwritten.
        end_block(0);
        flush_marker();
        std::string marker = "- ";
        // An item outside any list gets "- ".
        if (!lists_.empty() && lists_.back().ordered) marker = std::to_string(lists_.back().next++) + ". ";
        // The indentation is as wide as the marker, four spaces for "10. ", which keeps later
        // lines and nested lists inside the item.
        prefixes_.push_back(std::string(marker.size(), ' '));
        marker_ = Marker{prefixes_.size() - 1, std::move(marker)};
        break;
      }
      case GUMBO_TAG_BLOCKQUOTE:
        frame.kind = Kind::Quote;
        if (cell_depth_ > 0 || heading_depth_ > 0) {
          pending_space_ = true;
          break;
        }
        // The paragraph before the quote is written before the prefix is added, or it would become
        // part of the quote.
        end_block(1);
        prefixes_.push_back("> ");
        break;
      case GUMBO_TAG_TABLE:
        frame.kind = Kind::Table;
        // A table inside a cell opens no table of its own; its rows and cells turn into spaces in
        // the outer cell.
        if (cell_depth_ > 0 || heading_depth_ > 0) {
          pending_space_ = true;
          break;
        }
        end_block(1);
        tables_.emplace_back();
        break;
      case GUMBO_TAG_TR:
        if (tables_.empty() || cell_depth_ > 0) {
          pending_space_ = true;
          break;
        }
        frame.kind = Kind::Row;
        tables_.back().rows.emplace_back();
        break;
      case GUMBO_TAG_TD:
      case GUMBO_TAG_TH:
        if (tables_.empty() || cell_depth_ > 0 || tables_.back().rows.empty()) {
          pending_space_ = true;
          break;
        }
        frame.kind = Kind::Cell;
        // One <th> anywhere in the first row makes it the head.
        if (tables_.back().rows.size() == 1 && tag == GUMBO_TAG_TH) tables_.back().head_row = true;
        // The cell gathers its own text; the paragraph around the table is done.
        ++cell_depth_;
        break;
      default:
        if (is_block(tag)) {
          frame.kind = Kind::Block;
          // Paragraphs and definition lists get a blank line around them, other blocks only a new
          // line.
          block_break(tag == GUMBO_TAG_P || tag == GUMBO_TAG_DL ? 1 : 0);
        }
        break;
    }
    // Pushed last, as open_inline() sets the mark in the local frame first.
    stack_.push_back(std::move(frame));
  }

  void leave(const Frame& frame) {
    // Inner elements have restored both depths by now, so the tests here take the same branch as
    // in enter(), and each prefix, list or table pushed there is popped once.
    switch (frame.kind) {
      case Kind::Inline: return;
      case Kind::Emphasis: close_inline(frame, "*", "*"); return;
      case Kind::Strong: close_inline(frame, "**", "**"); return;
      case Kind::Link: {
        const bool empty = inline_.size() == frame.mark;
        std::string target = link_target(frame.href);
        if (empty) {
          // A link without text drops its "[" and shows its target as "<target>", so the address
          // is not lost.
          inline_.resize(frame.mark - 1);
          if (opened_at_ && *opened_at_ >= inline_.size()) opened_at_.reset();
          markup("<" + frame.href + ">");
          return;
        }
        opened_at_.reset();
        inline_ += "](" + target + ")";
        return;
      }
      case Kind::Heading:
        // Lowered first, so that the break ends the heading's line.
        --heading_depth_;
        block_break(1);
        return;
      case Kind::Block: {
        // The root is the document node, which has no tag.
        const bool element = frame.node->type == GUMBO_NODE_ELEMENT;
        const GumboTag tag = element ? frame.node->v.element.tag : GUMBO_TAG_UNKNOWN;
        block_break(tag == GUMBO_TAG_P || tag == GUMBO_TAG_DL ? 1 : 0);
        return;
      }
      case Kind::List:
        if (cell_depth_ > 0 || heading_depth_ > 0) {
          pending_space_ = true;
          return;
        }
        end_block(0);
        lists_.pop_back();
        if (lists_.empty()) want_blank(1);
        return;
      case Kind::Item:
        if (cell_depth_ > 0 || heading_depth_ > 0) {
          pending_space_ = true;
          return;
        }
        // The item's last text and a marker still unwritten need its prefix, so it is popped after
        // them.
        end_block(0);
        flush_marker();
        prefixes_.pop_back();
        // Items of a list follow each other without blank lines.
        blank_ = 0;
        return;
      case Kind::Quote:
        if (cell_depth_ > 0 || heading_depth_ > 0) return;
        end_block(0);
        prefixes_.pop_back();
        // Asked for after the pop, so the blank line lies outside the quote.
        want_blank(1);
        return;
      case Kind::Table: {
        if (cell_depth_ > 0 || heading_depth_ > 0 || tables_.empty()) return;
        TableState table = std::move(tables_.back());
        tables_.pop_back();
        write_table(table);
        return;
      }
      case Kind::Row: return;
      case Kind::Cell: {
        --cell_depth_;
        std::string cell = std::move(inline_);
        inline_.clear();
        pending_space_ = false;
        opened_at_.reset();
        while (!cell.empty() && cell.back() == ' ') cell.pop_back();
        // The row is the one the cell opened in: no table or row is added while a cell is open.
        tables_.back().rows.back().push_back(std::move(cell));
        return;
      }
    }
  }

  size_t max_bytes_;
  bool full_ = false;
  std::string out_;
  bool wrote_ = false;
  // Blank lines asked for but not yet written; they are dropped if no line follows.
  int blank_ = 0;
  size_t blank_depth_ = 0;  // how many prefixes the blank lines carry
  // One entry for each open item or quote, outermost first.
  std::vector<std::string> prefixes_;
  struct Marker {
    size_t level;  // the index in `prefixes_` of the item's indentation
    std::string text;
  };
  std::optional<Marker> marker_;
  // The paragraph or table cell being gathered, already escaped.
  std::string inline_;
  bool pending_space_ = false;
  // Where the markup opened since the last text starts.
  std::optional<size_t> opened_at_;
  std::vector<Frame> stack_;
  std::vector<MarkdownList> lists_;
  std::vector<TableState> tables_;
  // At most 1, since a cell inside a cell is not opened as one.
  int cell_depth_ = 0;
  int heading_depth_ = 0;
};

}  // namespace

// `max_bytes` bounds the converted text; the truncation mark and the blank line before it come on
// top. When not even the first line fits, the mark is the whole result.
std::optional<std::string> html_to_markdown(std::string_view html, size_t max_bytes) {
  HtmlTree tree(html);
  if (tree.document() == nullptr) return std::nullopt;
  Converter converter(max_bytes);
  std::string text = converter.convert(tree.document());
  if (converter.cut()) {
    if (!text.empty()) text += "\n\n";
    text += kTruncatedMark;
  }
  return text;
}

}  // namespace uruz
