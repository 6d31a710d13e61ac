#include "text/html_nesting.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <unordered_map>
#include <vector>

#include <gumbo.h>

#include "text/ascii_case.hpp"
#include "text/html_tags.hpp"

namespace uruz {
namespace {

using html::has_font_attribute;
using html::hidden_input;
using html::html_annotation;
using html::is_ascii_letter;
using html::is_tag_delimiter;
using html::lower_ascii;
using html::TagEnd;
using text::is_html_space;

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// --- the vocabulary -------------------------------------------------------------
// The rules are those of the builder the pages are parsed by, gumbo 0.10, where
// it differs from later versions of the standard (main, dialog, search and the
// SVG title are no special elements to it; a select passes raw-text tags over):
// a wrong call either way can hide a nest, since what is read as raw text or as
// foreign content hangs on what is open. A test holds the scan to the library.

bool is_void(std::string_view n) {
  return one_of(n, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "hr", "image", "img", "input",
                    "keygen", "link", "menuitem", "meta", "param", "source", "track", "wbr"});
}

bool closes_paragraph(std::string_view n) {
  return one_of(n, {"address", "article",  "aside",      "blockquote", "center",  "details", "dir",    "div",
                    "dl",      "fieldset", "figcaption", "figure",     "footer",  "header",  "hgroup", "main",
                    "menu",    "nav",      "ol",         "p",          "section", "summary", "ul"});
}

bool is_block_end(std::string_view n) {
  return one_of(n,
                {"address", "article",  "aside",      "blockquote", "button",  "center",  "details", "dir",     "div",
                 "dl",      "fieldset", "figcaption", "figure",     "footer",  "header",  "hgroup",  "listing", "main",
                 "menu",    "nav",      "ol",         "pre",        "section", "summary", "ul"});
}

bool is_heading(std::string_view n) { return one_of(n, {"h1", "h2", "h3", "h4", "h5", "h6"}); }

bool is_formatting(std::string_view n) {
  return one_of(n, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u"});
}

bool is_implied_end(std::string_view n) {
  return one_of(n, {"dd", "dt", "li", "optgroup", "option", "p", "rb", "rp", "rt", "rtc"});
}

bool is_raw_text(std::string_view n) {
  return one_of(n, {"iframe", "noembed", "noframes", "script", "style", "textarea", "title", "xmp"});
}

bool is_table_part(std::string_view n) {
  return one_of(n, {"caption", "col", "colgroup", "tbody", "td", "tfoot", "th", "thead", "tr"});
}

bool leaves_foreign(std::string_view n) {
  return one_of(
      n, {"b",      "big",     "blockquote", "body", "br",    "center", "code", "dd",  "div",  "dl", "dt",    "em",
          "embed",  "font",    "h1",         "h2",   "h3",    "h4",     "h5",   "h6",  "head", "hr", "i",     "img",
          "li",     "listing", "menu",       "meta", "nobr",  "ol",     "p",    "pre", "ruby", "s",  "small", "span",
          "strong", "strike",  "sub",        "sup",  "table", "tt",     "u",    "ul",  "var"});
}

enum class Ns : uint8_t { Html, Svg, Math };

// What the rules ask of an open element, worked out once when it opens.
enum Flag : uint16_t {
  kSpecial = 1 << 0,
  kScope = 1 << 1,            // ends every scope but the table scope
  kListScope = 1 << 2,        // ends the list item scope too
  kButtonScope = 1 << 3,      // ends the button scope too
  kTableScope = 1 << 4,       // ends the table scope
  kTableContext = 1 << 5,     // decides how table tags are read
  kIntegration = 1 << 6,      // a foreign element whose children are HTML
  kCell = 1 << 7,             // a cell or caption: closing it clears its formatting
  kTextIntegration = 1 << 8,  // a MathML element whose children but mglyph and malignmark are HTML
};

bool special_name(Ns ns, std::string_view name);

// Gumbo tells elements apart by its own tags, one for each name it knows and one
// for all other names: an end tag of a name it does not know closes the nearest
// element of any such name.
bool unknown_tag(std::string_view name) {
  return gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size())) == GUMBO_TAG_UNKNOWN;
}

uint16_t flags_of(Ns ns, std::string_view n) {
  uint16_t f = 0;
  if (special_name(ns, n)) f |= kSpecial;
  if (ns == Ns::Svg) {
    if (one_of(n, {"foreignobject", "desc", "title"})) f |= kIntegration | kScope;
    return f;
  }
  if (ns == Ns::Math) {
    // An annotation-xml is read as HTML only with an HTML encoding: see
    // html_annotation.
    if (one_of(n, {"mi", "mo", "mn", "ms", "mtext"})) f |= kIntegration | kTextIntegration;
    if (one_of(n, {"mi", "mo", "mn", "ms", "mtext", "annotation-xml"})) f |= kScope;
    return f;
  }
  if (one_of(n, {"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template"})) f |= kScope;
  if (one_of(n, {"ol", "ul"})) f |= kListScope;
  if (n == "button") f |= kButtonScope;
  if (one_of(n, {"html", "table", "template"})) f |= kTableScope;
  if (one_of(n, {"td", "th", "tr", "tbody", "thead", "tfoot", "caption", "table", "template"})) f |= kTableContext;
  if (one_of(n, {"td", "th", "caption"})) f |= kCell;
  return f;
}

struct Element {
  Element() = default;
  explicit Element(std::string n, Ns space = Ns::Html, uint64_t id = 0)
      : name(std::move(n)), ns(space), active(id), flags(flags_of(space, name)), unknown(unknown_tag(name)) {}
  std::string name;
  Ns ns = Ns::Html;
  uint64_t active = 0;  // the id of its entry among the active formatting elements
  uint16_t flags = 0;
  bool pointer_form = false;  // the form the builder points to (closed by a form end tag)
  bool unknown = false;       // a name gumbo has no tag for
  // A template's contents are read by the first start tag in it: as table parts
  // or as a body (where table tags are passed over).
  // (A template begun by a column is read as columns only: all but columns and
  // templates is passed over.)
  enum class Contents : uint8_t { Open, Table, TableBody, Row, Columns, Body } contents = Contents::Open;
};

bool is_special(const Element& e) { return (e.flags & kSpecial) != 0; }

bool special_name(Ns ns, std::string_view name) {
  if (ns == Ns::Svg) return one_of(name, {"foreignobject", "desc"});
  if (ns == Ns::Math) return one_of(name, {"mi", "mo", "mn", "ms", "mtext", "annotation-xml"});
  return one_of(name, {"address",    "applet",   "area",    "article", "aside",   "base",      "basefont", "bgsound",
                       "blockquote", "body",     "br",      "button",  "caption", "center",    "col",      "colgroup",
                       "dd",         "details",  "dir",     "div",     "dl",      "dt",        "embed",    "fieldset",
                       "figcaption", "figure",   "footer",  "form",    "frame",   "frameset",  "h1",       "h2",
                       "h3",         "h4",       "h5",      "h6",      "head",    "header",    "hgroup",   "hr",
                       "html",       "iframe",   "image",   "img",     "input",   "isindex",   "keygen",   "li",
                       "link",       "listing",  "marquee", "menu",    "meta",    "nav",       "noembed",  "noframes",
                       "noscript",   "object",   "ol",      "p",       "param",   "plaintext", "pre",      "script",
                       "section",    "select",   "source",  "style",   "summary", "table",     "tbody",    "td",
                       "template",   "textarea", "tfoot",   "th",      "thead",   "title",     "tr",       "track",
                       "ul",         "wbr",      "xmp"});
}

// Where the children of an element are read as HTML although it is foreign.
bool is_integration_point(const Element& e) { return (e.flags & kIntegration) != 0; }

enum class Scope { Default, ListItem, Button, Table };

bool ends_scope(const Element& e, Scope scope) {
  if (scope == Scope::Table) return (e.flags & kTableScope) != 0;
  if (e.flags & kScope) return true;
  if (scope == Scope::ListItem) return (e.flags & kListScope) != 0;
  if (scope == Scope::Button) return (e.flags & kButtonScope) != 0;
  return false;
}

constexpr size_t kNone = SIZE_MAX;

// One entry of the list of active formatting elements; id 0 is a marker.
struct Formatting {
  uint64_t id = 0;
  std::string name;
  std::string key;  // name and attributes as written: equal keys, equal elements
  bool open = false;
};

struct StartTag {
  std::string name;  // lower case
  std::string_view attributes;
  bool self_closing = false;
  bool font_attributes = false;  // a color, face or size attribute (a font with one leaves foreign content)
};

// The builder's stack of open elements and list of active formatting elements,
// as its rules move them; nothing of the tree itself.
class OpenElements {
 public:
  OpenElements(size_t max_depth, size_t max_active, bool quirks)
      : max_depth_(max_depth), max_active_(max_active), quirks_(quirks) {}

  size_t nodes() const { return nodes_; }

  // Whether the current node takes the next text as HTML (and start tags, but
  // see html_start).
  bool html_context() const {
    return stack_.empty() || stack_.back().ns == Ns::Html || is_integration_point(stack_.back());
  }

  // Whether the current node takes the start tag `name` as HTML.
  bool html_start(std::string_view name) const {
    if (stack_.empty() || stack_.back().ns == Ns::Html) return true;
    const Element& top = stack_.back();
    if (top.flags & kTextIntegration) return name != "mglyph" && name != "malignmark";
    if (is_integration_point(top)) return true;
    return top.ns == Ns::Math && top.name == "annotation-xml" && name == "svg";
  }
  // Whether "</br>" is read as "<br>" here: in HTML content, but not where a
  // template's contents are still undecided (there end tags are passed over).
  bool end_br_is_br() const {
    if (!stack_.empty() && stack_.back().ns != Ns::Html) return false;
    const size_t c = table_context();
    return c == kNone || stack_[c].name != "template" || stack_[c].contents != Element::Contents::Open;
  }

  // Whether "<![CDATA[" opens character data here rather than a bogus comment.
  bool foreign_content() const { return !stack_.empty() && stack_.back().ns != Ns::Html; }

  // A run of characters; `blank` when all of it is white space.
  void text(bool blank) {
    ++nodes_;
    if (frameset_ || in_columns_template()) return;
    if (top_is("colgroup")) {
      if (blank) return;
      pop();
    }
    if (in_select()) return;
    // Text in foreign content counts too, and character data always.
    if (!blank) frameset_ok_ = false;
    if (!html_context()) return;
    reconstruct();
  }

  // A select is open (and no template opened after it): nearly every tag is
  // passed over, raw-text ones too, so their content is read as markup.
  bool in_select() const { return !selects_.empty() && (templates_.empty() || templates_.back() < selects_.back()); }

  // Whether the tag closes an open select or column group before it is read.
  bool closes_select(std::string_view name) const {
    if (frameset_ || !in_select()) return false;
    const bool table_tag = one_of(name, {"caption", "table", "tbody", "tfoot", "thead", "tr", "td", "th"});
    return one_of(name, {"input", "keygen", "textarea"}) || (table_tag && select_in_table());
  }
  bool closes_column_group(std::string_view name) const {
    return !frameset_ && top_is("colgroup") && name != "col" && name != "template";
  }
  void close_select_or_column_group(std::string_view name) {
    if (closes_select(name)) pop_through(selects_.back());
    else if (closes_column_group(name)) pop();
  }

  // A select opened while tables were read closes for their tags.
  bool select_in_table() const {
    const size_t c = table_context();
    return c != kNone && c < selects_.back() &&
           (stack_[c].name != "template" || stack_[c].contents == Element::Contents::Table ||
            stack_[c].contents == Element::Contents::TableBody || stack_[c].contents == Element::Contents::Row);
  }
  void comment() { ++nodes_; }

  // Whether the tag is read as raw text here (its content is no markup).
  // (Once an open select or column group it closes is closed: see raw_text_element.)
  bool raw_text_here(std::string_view name) const {
    if (frameset_) return name == "noframes";
    if (in_columns_template()) return false;
    const bool closes = closes_select(name) || closes_column_group(name);
    if (!closes && !html_start(name)) return false;
    return in_select() && !closes_select(name) ? name == "script" : is_raw_text(name);
  }
  // Whether everything after the tag is text.
  bool plaintext_here(std::string_view name) const {
    return name == "plaintext" && !frameset_ && html_start(name) && !in_select() && !in_columns_template();
  }

  // A raw-text element, its content and its end tag, all read.
  void raw_text_element(std::string_view name) {
    close_select_or_column_group(name);
    decide_template_contents(name);
    nodes_ += 2;
    if (one_of(name, {"textarea", "xmp", "iframe"})) frameset_ok_ = false;
    if (name == "xmp") {
      close_paragraph();
      reconstruct();
    }
  }

  void plaintext() {
    decide_template_contents("plaintext");
    close_paragraph();
    push(Element{"plaintext"});
  }

  // False, with nothing changed, when the tag would nest past the depth.
  bool start(const StartTag& tag) {
    if (frameset_) return start_in_frameset(tag);
    if (closes_select(tag.name) || closes_column_group(tag.name)) {
      // What it opens once they are closed is not known yet: it is left out
      // unless the most it could open fits.
      if (!fits(closed_after_marker() + 4)) return false;
      close_select_or_column_group(tag.name);
    }
    if (in_columns_template()) {
      if (tag.name == "col") ++nodes_;
      return tag.name == "template" ? open_template() : true;
    }
    if (!html_start(tag.name)) {
      const bool leaves = tag.name == "font" ? tag.font_attributes : leaves_foreign(tag.name);
      if (!leaves) {
        // Gumbo (0.10) picks its insertion mode, when it resets it, by the names
        // of the open elements whatever their namespace: a foreign element of one
        // of these names makes it read the page as in a select, a table or a
        // column group it does not hold (one case aborts the process). They have
        // no meaning in SVG or MathML and are left out.
        if (one_of(tag.name, {"select", "td", "th", "tr", "tbody", "thead", "tfoot", "caption", "colgroup", "template",
                              "frameset", "html"}))
          return false;
        if (tag.self_closing) {
          ++nodes_;
          return true;
        }
        if (stack_.size() + 1 > max_depth_) return false;
        Element e{tag.name, stack_.back().ns};
        if (e.ns == Ns::Math && e.name == "annotation-xml" && html_annotation(tag.attributes)) e.flags |= kIntegration;
        push(std::move(e));
        return true;
      }
      while (!html_context()) pop();
    }
    if (in_select()) return start_in_select(tag);
    // A tag left out must not decide how a template's contents are read.
    const size_t c = table_context();
    const auto contents = c == kNone ? Element::Contents::Open : stack_[c].contents;
    if (start_html(tag)) return true;
    if (c != kNone) stack_[c].contents = contents;
    return false;
  }

  void end(std::string_view name) {
    if (frameset_) {
      if (name == "frameset" && !stack_.empty()) pop();
      return;
    }
    if (in_columns_template()) {
      if (name == "template") end_html(name);
      return;
    }
    if (top_is("colgroup")) {
      if (name == "col") return;
      pop();
      if (name == "colgroup") return;
    }
    if (in_select() && stack_.back().ns == Ns::Html) {
      end_in_select(name);
      return;
    }
    if (!stack_.empty() && stack_.back().ns != Ns::Html) {
      for (size_t i = stack_.size(); i-- > 0;) {
        if (i + 1 != stack_.size() && stack_[i].ns == Ns::Html) break;
        if (stack_[i].name == name) {
          pop_through(i);
          return;
        }
      }
    }
    end_html(name);
  }

 private:
  // --- the stack ---

  void push(Element e) {
    ++nodes_;
    if (e.ns == Ns::Html && e.name == "template") templates_.push_back(stack_.size());
    if (e.flags & kTableContext) contexts_.push_back(stack_.size());
    if (e.ns == Ns::Html && e.name == "select") selects_.push_back(stack_.size());
    stack_.push_back(std::move(e));
  }

  // Inserts a formatting element (never one that decides table tags).
  void insert_at(size_t index, Element e) {
    ++nodes_;
    stack_.insert(stack_.begin() + static_cast<std::ptrdiff_t>(index), std::move(e));
    for (auto* list : {&contexts_, &selects_, &templates_})
      for (size_t& c : *list)
        if (c >= index) ++c;
  }

  void erase_at(size_t index) {
    stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(index));
    for (auto* list : {&contexts_, &selects_, &templates_}) {
      std::erase(*list, index);
      for (size_t& c : *list)
        if (c > index) --c;
    }
  }

  void pop() {
    Element& e = stack_.back();
    if (e.active != 0)
      if (Formatting* f = entry(e.active)) f->open = false;
    const bool cell = (e.flags & kCell) != 0;
    if (!templates_.empty() && templates_.back() + 1 == stack_.size()) templates_.pop_back();
    if (!contexts_.empty() && contexts_.back() + 1 == stack_.size()) contexts_.pop_back();
    if (!selects_.empty() && selects_.back() + 1 == stack_.size()) selects_.pop_back();
    stack_.pop_back();
    // A cell or caption is only ever closed by the rules that clear its formatting.
    if (cell) clear_to_marker();
  }

  void pop_through(size_t index) {
    while (stack_.size() > index) pop();
  }

  size_t find_in_scope(std::string_view name, Scope scope) const {
    for (size_t i = stack_.size(); i-- > 0;) {
      const Element& e = stack_[i];
      if (e.ns == Ns::Html && e.name == name) return i;
      if (ends_scope(e, scope)) return kNone;
    }
    return kNone;
  }

  bool has_template() const { return !templates_.empty(); }

  void generate_implied_ends(std::string_view except = {}) {
    while (!stack_.empty() && stack_.back().ns == Ns::Html && is_implied_end(stack_.back().name) &&
           stack_.back().name != except)
      pop();
  }

  void close_paragraph() {
    size_t p = find_in_scope("p", Scope::Button);
    if (p != kNone) pop_through(p);
  }

  // The nearest element that decides how table tags are read: a cell, a row, a
  // row group, a caption, a table or a template.
  size_t table_context() const { return contexts_.empty() ? kNone : contexts_.back(); }

  // --- active formatting elements ---

  Formatting* entry(uint64_t id) {
    for (auto& f : active_)
      if (f.id == id) return &f;
    return nullptr;
  }

  size_t after_last_marker() const {
    size_t i = active_.size();
    while (i > 0 && active_[i - 1].id != 0) --i;
    return i;
  }

  size_t closed_after_marker() const {
    size_t count = 0;
    for (size_t i = after_last_marker(); i < active_.size(); ++i) count += active_[i].open ? 0 : 1;
    return count;
  }

  void add_marker() { active_.push_back(Formatting{}); }

  void clear_to_marker() {
    while (!active_.empty()) {
      const bool marker = active_.back().id == 0;
      if (!marker) unlink(active_.back().id);
      active_.pop_back();
      if (marker) return;
    }
  }

  // The element of the stack that stands for entry `id` forgets it.
  void unlink(uint64_t id) {
    for (auto& e : stack_)
      if (e.active == id) e.active = 0;
  }

  void remove_entry(uint64_t id) {
    unlink(id);
    active_.erase(std::remove_if(active_.begin(), active_.end(), [&](const Formatting& f) { return f.id == id; }),
                  active_.end());
  }

  void push_formatting(const StartTag& tag) {
    std::string key = tag.name;
    key += ' ';
    key.append(tag.attributes);
    // At most three equal elements since the last marker: the earliest goes.
    size_t equal = 0;
    size_t earliest = kNone;
    for (size_t i = after_last_marker(); i < active_.size(); ++i) {
      if (active_[i].key != key) continue;
      if (equal++ == 0) earliest = i;
    }
    if (equal >= 3) remove_entry(active_[earliest].id);
    const uint64_t id = ++next_id_;
    active_.push_back(Formatting{id, tag.name, std::move(key), true});
    push(Element{tag.name, Ns::Html, id});
  }

  void reconstruct() {
    size_t i = active_.size();
    while (i > 0 && active_[i - 1].id != 0 && !active_[i - 1].open) --i;
    for (; i < active_.size(); ++i) {
      active_[i].open = true;
      push(Element{active_[i].name, Ns::Html, active_[i].id});
    }
  }

  // The adoption agency's moves on the stack for the end tag `subject`; false when
  // the tag is read as any other end tag instead.
  bool adopt(std::string_view subject) {
    if (!stack_.empty() && stack_.back().ns == Ns::Html && stack_.back().name == subject && stack_.back().active == 0) {
      pop();
      return true;
    }
    for (int outer = 0; outer < 8; ++outer) {
      size_t fe_entry = kNone;
      for (size_t i = active_.size(); i-- > after_last_marker();) {
        if (active_[i].name == subject) {
          fe_entry = i;
          break;
        }
      }
      if (fe_entry == kNone) return outer > 0;
      const uint64_t fe_id = active_[fe_entry].id;
      size_t fe = kNone;
      for (size_t i = stack_.size(); i-- > 0;)
        if (stack_[i].active == fe_id) fe = i;
      if (fe == kNone) {
        remove_entry(fe_id);
        return true;
      }
      if (!in_scope_at(fe)) return true;
      size_t furthest = kNone;
      for (size_t i = fe + 1; i < stack_.size(); ++i) {
        if (is_special(stack_[i])) {
          furthest = i;
          break;
        }
      }
      if (furthest == kNone) {
        pop_through(fe);
        remove_entry(fe_id);
        return true;
      }
      // The new element for the formatting element goes after the entry of the
      // first node kept below the furthest block, or where the old one stood.
      uint64_t bookmark_after = 0;
      bool first = true;
      int inner = 0;
      for (size_t node = furthest; node-- > fe + 1;) {
        ++inner;
        uint64_t id = stack_[node].active;
        if (inner > 3 && id != 0) {
          remove_entry(id);
          id = 0;
        }
        if (id == 0) {
          erase_at(node);
          --furthest;
          continue;
        }
        ++nodes_;  // the node is replaced by a new element of its kind
        if (first) bookmark_after = id;
        first = false;
      }
      size_t at = index_of(fe_id);
      if (at == kNone) return true;
      Formatting moved = active_[at];
      moved.id = ++next_id_;
      moved.open = true;
      active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(at));
      if (bookmark_after != 0) {
        size_t after = index_of(bookmark_after);
        at = after == kNone ? active_.size() : after + 1;
      }
      active_.insert(active_.begin() + static_cast<std::ptrdiff_t>(std::min(at, active_.size())), moved);
      Element clone{stack_[fe].name, Ns::Html, moved.id};
      erase_at(fe);
      --furthest;
      insert_at(furthest + 1, std::move(clone));
    }
    return true;
  }

  size_t index_of(uint64_t id) const {
    for (size_t k = 0; k < active_.size(); ++k)
      if (active_[k].id == id) return k;
    return kNone;
  }

  // Whether stack_[index] is in (default) scope: no scope marker above it.
  bool in_scope_at(size_t index) const {
    for (size_t i = stack_.size(); i-- > index + 1;)
      if (ends_scope(stack_[i], Scope::Default)) return false;
    return true;
  }

  // --- in a frameset, in a template of columns ---

  // Once a frameset replaced the body, only framesets nest, and nothing is read
  // after the outer one ends.
  bool start_in_frameset(const StartTag& tag) {
    if (tag.name == "frame") {
      ++nodes_;
    } else if (tag.name == "frameset" && !stack_.empty()) {
      if (!fits(1)) return false;
      push(Element{tag.name});
    }
    return true;
  }

  bool in_columns_template() const {
    const size_t c = table_context();
    return c != kNone && stack_[c].name == "template" && stack_[c].contents == Element::Contents::Columns;
  }

  bool open_template() {
    if (!fits(1)) return false;
    push(Element{"template"});
    add_marker();
    return true;
  }

  // --- in a select ---

  bool top_is(std::string_view name) const {
    return !stack_.empty() && stack_.back().ns == Ns::Html && stack_.back().name == name;
  }

  bool start_in_select(const StartTag& tag) {
    const std::string& n = tag.name;
    if (n == "option" || n == "optgroup") {
      if (!fits(1)) return false;
      if (top_is("option")) pop();
      if (n == "optgroup" && top_is("optgroup")) pop();
      push(Element{n});
      return true;
    }
    if (n == "select") {
      pop_through(selects_.back());
      return true;
    }
    if (n == "template") return open_template();
    return true;  // passed over
  }

  void end_in_select(std::string_view n) {
    if (n == "optgroup") {
      if (top_is("option") && stack_.size() >= 2 && stack_[stack_.size() - 2].ns == Ns::Html &&
          stack_[stack_.size() - 2].name == "optgroup")
        pop();
      if (top_is("optgroup")) pop();
      return;
    }
    if (n == "option") {
      if (top_is("option")) pop();
      return;
    }
    if (n == "select") {
      pop_through(selects_.back());
      return;
    }
    if (n == "template") {
      end_html(n);
      return;
    }
    const bool table_tag = one_of(n, {"caption", "table", "tbody", "tfoot", "thead", "tr", "td", "th"});
    if (table_tag && select_in_table() && find_in_scope(n, Scope::Table) != kNone) {
      pop_through(selects_.back());
      end_html(n);
    }
  }

  // --- start tags in HTML ---

  bool fits(size_t pushes) const { return stack_.size() + pushes <= max_depth_; }

  bool start_html(const StartTag& tag) {
    const std::string& n = tag.name;
    decide_template_contents(n);
    if (n == "frameset") {
      if (!frameset_ok_ || has_template() || !fits(1)) return frameset_ok_ && !has_template() ? false : true;
      // The frameset takes the body's place: everything open is closed.
      while (!stack_.empty()) pop();
      push(Element{n});
      frameset_ = true;
      return true;
    }
    if (n == "body") frameset_ok_ = false;
    if (one_of(n, {"html", "head", "body", "frame"})) return true;
    if (one_of(n, {"applet", "marquee", "object",   "area", "br",     "embed",  "img",    "image",
                   "keygen", "wbr",     "hr",       "li",   "dd",     "dt",     "pre",    "listing",
                   "button", "table",   "textarea", "xmp",  "iframe", "select", "isindex"}) ||
        (n == "input" && !hidden_input(tag.attributes)))
      frameset_ok_ = false;
    const bool in_table = in_table_mode();
    if (is_table_part(n) || (n == "table" && in_table)) return table_start(tag);
    if (n == "form" && in_table) {
      if (!form_open_ && !has_template()) {
        form_open_ = true;
        ++nodes_;
      }
      return true;
    }
    if (n == "isindex") {
      // A form of its own, closed at once; none where a form is open.
      if (form_open_ && !has_template()) return true;
      close_paragraph();
      nodes_ += 5;
      return true;
    }
    if (is_void(n)) {
      const bool reopens = !one_of(n, {"base", "basefont", "bgsound", "link", "menuitem", "meta", "col", "hr"});
      if (reopens && !fits(closed_after_marker())) return false;
      if (n == "hr") close_paragraph();
      if (reopens) reconstruct();
      ++nodes_;
      return true;
    }
    if (closes_paragraph(n) || n == "pre" || n == "listing") {
      if (!fits(1)) return false;
      close_paragraph();
      push(Element{n});
      return true;
    }
    if (is_heading(n)) {
      if (!fits(1)) return false;
      close_paragraph();
      if (!stack_.empty() && stack_.back().ns == Ns::Html && is_heading(stack_.back().name)) pop();
      push(Element{n});
      return true;
    }
    if (n == "form") {
      const bool in_template = has_template();
      if (form_open_ && !in_template) return true;
      if (!fits(1)) return false;
      close_paragraph();
      Element form{n};
      form.pointer_form = !in_template;
      push(std::move(form));
      if (!in_template) form_open_ = true;
      return true;
    }
    if (n == "li" || n == "dd" || n == "dt") {
      if (!fits(1)) return false;
      for (size_t i = stack_.size(); i-- > 0;) {
        const Element& e = stack_[i];
        const bool same = e.ns == Ns::Html && (n == "li" ? e.name == "li" : (e.name == "dd" || e.name == "dt"));
        if (same) {
          pop_through(i);
          break;
        }
        if (is_special(e) && !(e.ns == Ns::Html && one_of(e.name, {"address", "div", "p"}))) break;
      }
      close_paragraph();
      push(Element{n});
      return true;
    }
    if (n == "table") {
      if (!fits(1)) return false;
      // Only a page in quirks mode keeps a paragraph open around a table.
      if (!quirks_) close_paragraph();
      push(Element{n});
      return true;
    }
    if (n == "option" || n == "optgroup") {
      if (!fits(closed_after_marker() + 1)) return false;
      if (!stack_.empty() && stack_.back().ns == Ns::Html && stack_.back().name == "option") pop();
      reconstruct();
      push(Element{n});
      return true;
    }
    if (one_of(n, {"rb", "rtc", "rp", "rt"})) {
      if (!fits(1)) return false;
      if (find_in_scope("ruby", Scope::Default) != kNone) generate_implied_ends(n == "rp" || n == "rt" ? "rtc" : "");
      push(Element{n});
      return true;
    }
    if (n == "template") return open_template();
    // Everything else reopens the formatting elements closed since the last
    // marker first.
    if (!fits(closed_after_marker() + 1)) return false;
    const bool formatting = is_formatting(n);
    if (formatting && active_.size() - after_last_marker() >= max_active_) return false;
    if (n == "a") {
      for (size_t i = active_.size(); i-- > after_last_marker();) {
        if (active_[i].name != "a") continue;
        const uint64_t id = active_[i].id;
        adopt("a");
        for (size_t k = stack_.size(); k-- > 0;) {
          if (stack_[k].active != id) continue;
          erase_at(k);
          break;
        }
        remove_entry(id);
        break;
      }
    }
    if (n == "button") {
      size_t b = find_in_scope("button", Scope::Default);
      if (b != kNone) pop_through(b);
    }
    reconstruct();
    if (n == "nobr" && find_in_scope("nobr", Scope::Default) != kNone) {
      adopt("nobr");
      reconstruct();
    }
    if (n == "svg" || n == "math") {
      if (tag.self_closing) {
        ++nodes_;
      } else {
        push(Element{n, n == "svg" ? Ns::Svg : Ns::Math});
      }
      return true;
    }
    if (formatting) {
      push_formatting(tag);
      return true;
    }
    push(Element{n});
    if (one_of(n, {"applet", "marquee", "object"})) add_marker();
    return true;
  }

  // The first start tag in a template (other than those read as in a page's
  // head) decides how its contents are read.
  void decide_template_contents(std::string_view n) {
    const size_t c = table_context();
    if (c == kNone || stack_[c].name != "template" || stack_[c].contents != Element::Contents::Open) return;
    if (one_of(n, {"base", "basefont", "bgsound", "link", "meta", "noframes", "script", "style", "template", "title"}))
      return;
    using C = Element::Contents;
    stack_[c].contents = n == "col"               ? C::Columns
                         : n == "tr"              ? C::TableBody
                         : n == "td" || n == "th" ? C::Row
                         : is_table_part(n)       ? C::Table
                                                  : C::Body;
  }

  // How table tags are read at the nearest element that decides it.
  enum class TableMode : uint8_t { None, Cell, Caption, Row, Body, Table };

  TableMode table_mode() const {
    const size_t c = table_context();
    if (c == kNone) return TableMode::None;
    const Element& e = stack_[c];
    if (e.name == "template") {
      switch (e.contents) {
        case Element::Contents::Table: return TableMode::Table;
        case Element::Contents::TableBody: return TableMode::Body;
        case Element::Contents::Row: return TableMode::Row;
        default: return TableMode::None;
      }
    }
    if (e.name == "td" || e.name == "th") return TableMode::Cell;
    if (e.name == "caption") return TableMode::Caption;
    if (e.name == "tr") return TableMode::Row;
    if (e.name == "table") return TableMode::Table;
    return TableMode::Body;
  }

  bool in_table_mode() const {
    const TableMode m = table_mode();
    return m == TableMode::Table || m == TableMode::Body || m == TableMode::Row;
  }

  // Pops what stands above the element that decides table tags.
  void clear_to_table_context() { pop_through(table_context() + 1); }

  // Table tags where a table (or a template read as table parts) is open.
  bool table_start(const StartTag& tag) {
    const std::string& n = tag.name;
    if (n == "table") {
      // A table in a table closes the one open first, or is passed over.
      if (find_in_scope("table", Scope::Table) == kNone) return true;
      if (!fits(1)) return false;
      while (in_table_mode()) {
        size_t t = find_in_scope("table", Scope::Table);
        if (t == kNone) return true;
        pop_through(t);
      }
      return start_html(tag);
    }
    if (table_mode() == TableMode::None) return true;  // table tags outside a table are not read
    if (!fits(3)) return false;
    if (table_mode() == TableMode::Cell || table_mode() == TableMode::Caption) pop_through(table_context());
    // A row or row group of the table itself closes for tags of the level above.
    auto real = [&] { return stack_[table_context()].name != "template"; };
    if (n != "td" && n != "th" && table_mode() == TableMode::Row) {
      if (!real()) return true;
      pop_through(table_context());
    }
    if (!one_of(n, {"td", "th", "tr"}) && table_mode() == TableMode::Body) {
      if (!real()) return true;
      pop_through(table_context());
    }
    const TableMode mode = table_mode();
    if (mode == TableMode::None || mode == TableMode::Cell || mode == TableMode::Caption) return true;
    clear_to_table_context();
    if (n == "td" || n == "th") {
      if (mode == TableMode::Table) push(Element{"tbody"});
      if (mode != TableMode::Row) push(Element{"tr"});
      push(Element{n});
      add_marker();
      return true;
    }
    if (n == "tr") {
      if (mode == TableMode::Table) push(Element{"tbody"});
      push(Element{n});
      return true;
    }
    if (n == "col") {
      // A column opens the column group it stands in.
      ++nodes_;
      push(Element{"colgroup"});
      return true;
    }
    push(Element{n});
    if (n == "caption") add_marker();
    return true;
  }

  // --- end tags in HTML ---

  void end_html(std::string_view n) {
    if (one_of(n, {"body", "html", "head"})) return;
    if (one_of(n, {"table", "tbody", "thead", "tfoot", "tr", "td", "th", "caption"})) {
      size_t at = find_in_scope(n, Scope::Table);
      if (at != kNone) pop_through(at);
      return;
    }
    if (is_block_end(n) || n == "dd" || n == "dt") {
      size_t at = find_in_scope(n, Scope::Default);
      if (at != kNone) pop_through(at);
      return;
    }
    if (n == "li") {
      size_t at = find_in_scope(n, Scope::ListItem);
      if (at != kNone) pop_through(at);
      return;
    }
    if (n == "p") {
      size_t at = find_in_scope(n, Scope::Button);
      if (at != kNone) pop_through(at);
      else ++nodes_;  // an empty paragraph is made and closed
      return;
    }
    if (n == "form") {
      // The form pointed to, if open and in scope, leaves the stack (not what is
      // above it); forms in templates are never pointed to.
      form_open_ = false;
      for (size_t i = stack_.size(); i-- > 0;) {
        if (stack_[i].pointer_form) {
          erase_at(i);
          return;
        }
        if (ends_scope(stack_[i], Scope::Default)) return;
      }
      return;
    }
    if (is_heading(n)) {
      for (size_t i = stack_.size(); i-- > 0;) {
        const Element& e = stack_[i];
        if (e.ns == Ns::Html && is_heading(e.name)) {
          pop_through(i);
          return;
        }
        if (ends_scope(e, Scope::Default)) return;
      }
      return;
    }
    if (n == "template") {
      size_t at = last_index("template");
      if (at == kNone) return;
      pop_through(at);
      clear_to_marker();
      return;
    }
    if (one_of(n, {"applet", "marquee", "object"})) {
      // Gumbo looks for these past open applets, marquees and objects, though
      // they end the scope of every other end tag.
      for (size_t i = stack_.size(); i-- > 0;) {
        const Element& e = stack_[i];
        if (e.ns == Ns::Html && e.name == n) {
          pop_through(i);
          clear_to_marker();
          return;
        }
        if (ends_scope(e, Scope::Default) && !(e.ns == Ns::Html && one_of(e.name, {"applet", "marquee", "object"})))
          return;
      }
      return;
    }
    if (is_formatting(n) && adopt(n)) return;
    // Any other end tag closes the nearest element of its name (or, for a name
    // gumbo does not know, of any such name), unless a special element stands in
    // between.
    const bool unknown = unknown_tag(n);
    for (size_t i = stack_.size(); i-- > 0;) {
      const Element& e = stack_[i];
      if (e.ns == Ns::Html && (unknown ? e.unknown : e.name == n)) {
        pop_through(i);
        return;
      }
      if (is_special(e)) return;
    }
  }

  size_t last_index(std::string_view name) const {
    for (size_t i = stack_.size(); i-- > 0;)
      if (stack_[i].ns == Ns::Html && stack_[i].name == name) return i;
    return kNone;
  }

  size_t max_depth_;
  size_t max_active_;
  bool quirks_;
  std::vector<Element> stack_;
  std::vector<Formatting> active_;
  uint64_t next_id_ = 0;
  bool form_open_ = false;
  bool frameset_ok_ = true;        // a frameset may still take the body's place
  bool frameset_ = false;          // it has
  std::vector<size_t> templates_;  // the indexes of the open template elements
  std::vector<size_t> contexts_;   // the indexes of the open elements that decide table tags
  std::vector<size_t> selects_;    // the indexes of the open select elements
  size_t nodes_ = 3;               // the html, head and body elements every page has
};

}  // namespace

HtmlNesting bound_html_nesting(std::string_view html, size_t max_depth) {
  HtmlNesting result;
  std::string out;
  size_t copied = 0;  // html[0, copied) is in `out` or left out
  bool changed = false;
  auto leave_out = [&](size_t begin, size_t end) {
    out.append(html.substr(copied, begin - copied));
    copied = end;
    changed = true;
  };
  OpenElements model(max_depth, std::max<size_t>(max_depth / 8, 8), html::quirks_mode(html));
  std::unordered_map<std::string, size_t> beyond;  // per name, start tags left out and not closed
  const size_t n = html.size();
  size_t i = 0;
  bool text_pending = false;
  bool text_blank = true;
  size_t text_bytes = 0;
  auto add_text = [&](size_t from, size_t to) {
    text_pending = true;
    text_bytes += to - from;
    for (size_t k = from; k < to && text_blank; ++k) text_blank = is_html_space(html[k]);
  };
  auto flush_text = [&] {
    if (text_pending) model.text(text_blank);
    text_pending = false;
    text_blank = true;
  };
  while (i < n) {
    size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) {
      add_text(i, n);
      break;
    }
    if (lt > i) add_text(i, lt);
    i = lt;
    if (html.compare(i, 4, "<!--") == 0) {
      // "<!-->" and "<!--->" end where they stand; "--!>" ends a comment too.
      size_t a = html.find("-->", i + 2);
      size_t b = html.find("--!>", i + 4);
      size_t end = std::min(a == std::string_view::npos ? n : a + 3, b == std::string_view::npos ? n : b + 4);
      flush_text();
      model.comment();
      text_bytes += end - i;
      if (a == std::string_view::npos && b == std::string_view::npos) break;
      i = end;
      continue;
    }
    if (html.compare(i, 9, "<![CDATA[") == 0 && model.foreign_content()) {
      size_t end = html.find("]]>", i + 9);
      add_text(i, end == std::string_view::npos ? n : end);
      if (end == std::string_view::npos) break;
      if (model.html_context()) {
        // Character data where foreign content holds HTML is read by the rules of
        // the page around it, and gumbo (0.10) aborts the process when such data
        // in a table is followed by text: it is written as plain text instead.
        std::string plain;
        for (char c : html.substr(i + 9, end - i - 9))
          plain += c == '<' ? "&lt;" : c == '&' ? "&amp;" : std::string(1, c);
        leave_out(i, end + 3);
        out += plain;
      }
      i = end + 3;
      continue;
    }
    const char next = i + 1 < n ? html[i + 1] : '\0';
    if (next == '!' || next == '?') {
      // A declaration, a processing instruction or another bogus comment ends at
      // the first ">".
      size_t end = html.find('>', i + 2);
      flush_text();
      model.comment();
      if (end == std::string_view::npos) break;
      i = end + 1;
      continue;
    }
    const bool closing = next == '/';
    const size_t name_at = i + 1 + (closing ? 1 : 0);
    if (name_at >= n) {
      add_text(i, n);
      break;
    }
    if (!is_ascii_letter(html[name_at])) {
      if (!closing) {
        add_text(i, i + 1);
        ++i;
        continue;
      }
      // "</>" is nothing; "</" and another character open a bogus comment.
      if (html[name_at] == '>') {
        i = name_at + 1;
        continue;
      }
      size_t end = html.find('>', name_at);
      flush_text();
      model.comment();
      if (end == std::string_view::npos) break;
      i = end + 1;
      continue;
    }
    size_t name_end = name_at;
    StartTag tag;
    while (name_end < n && !is_tag_delimiter(html[name_end])) tag.name += lower_ascii(html[name_end++]);
    const TagEnd scanned = html::scan_tag(html, name_end);
    if (scanned.end == std::string_view::npos) {
      // A tag cut off by the end is no tag: the builder drops it, but reads its
      // attributes first.
      if (html::bounded_attributes(html.substr(name_end), kMaxTagAttributes)) leave_out(i, n);
      break;
    }
    flush_text();
    const size_t start = i;
    i = scanned.end;
    // The builder compares each attribute of a tag with those before it: a tag
    // keeps only so many.
    const std::optional<std::string> bounded = html::bounded_attributes(scanned.attributes, kMaxTagAttributes);
    auto keep_bounded = [&](size_t begin, size_t name_end_at, const std::optional<std::string>& attributes,
                            bool self_closing, size_t end) {
      if (!attributes) return;
      leave_out(begin, end);
      out.append(html.substr(begin, name_end_at - begin));
      out += *attributes;
      out += self_closing ? " />" : ">";
    };
    if (closing) {
      auto dropped = beyond.find(tag.name);
      if (dropped != beyond.end() && dropped->second > 0) {
        --dropped->second;
        leave_out(start, i);
        continue;
      }
      if (tag.name == "br" && model.end_br_is_br()) {
        // "</br>" is read as "<br>".
        if (!model.start(tag)) leave_out(start, i);
        else keep_bounded(start, name_end, bounded, scanned.self_closing, i);
        continue;
      }
      model.end(tag.name);
      keep_bounded(start, name_end, bounded, scanned.self_closing, i);
      continue;
    }
    if (model.raw_text_here(tag.name)) {
      keep_bounded(start, name_end, bounded, scanned.self_closing, i);
      model.raw_text_element(tag.name);
      size_t close = html::raw_text_end(html, tag.name, i);
      text_bytes += (close == std::string_view::npos ? n : close) - i;
      if (close == std::string_view::npos) break;
      const size_t end_name = close + 2 + tag.name.size();
      const TagEnd end_tag = html::scan_tag(html, end_name);
      if (end_tag.end == std::string_view::npos) {
        if (html::bounded_attributes(html.substr(end_name), kMaxTagAttributes)) leave_out(close, n);
        break;
      }
      i = end_tag.end;
      keep_bounded(close, end_name, html::bounded_attributes(end_tag.attributes, kMaxTagAttributes),
                   end_tag.self_closing, i);
      continue;
    }
    if (model.plaintext_here(tag.name)) {
      keep_bounded(start, name_end, bounded, scanned.self_closing, i);
      model.plaintext();
      add_text(i, n);
      break;
    }
    tag.attributes = bounded ? std::string_view(*bounded) : scanned.attributes;
    tag.self_closing = scanned.self_closing;
    tag.font_attributes = tag.name == "font" && has_font_attribute(tag.attributes);
    if (!model.start(tag)) {
      ++beyond[tag.name];
      leave_out(start, i);
    } else {
      keep_bounded(start, name_end, bounded, scanned.self_closing, i);
    }
  }
  flush_text();
  result.nodes = model.nodes();
  result.text_bytes = text_bytes;
  if (changed) {
    out.append(html.substr(copied));
    result.flattened = std::move(out);
  }
  return result;
}

std::optional<std::string> flatten_deep_html(std::string_view html, size_t max_depth) {
  return bound_html_nesting(html, max_depth).flattened;
}

}  // namespace uruz
