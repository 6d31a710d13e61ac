/*
 * Scans RTF once from front to back and turns what is left into a located document. Chars decodes
 * one code point at a time, and strip_rtf chooses from each character, and the one after a
 * backslash, what reaches the output. read_rtf_file feeds it validated UTF-8, then passes the
 * result through the shared normalising and paragraph splitting, charging the budget along the
 * way.
 */
#include "default_parser/rtf_reader.hpp"

#include "default_parser/parse_budget.hpp"
#include "default_parser/text_blocks.hpp"
#include "document_parser/document_parser.hpp"
#include "utf8_text.hpp"

namespace uruz {
namespace {

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_number_char(char32_t c) { return c == '-' || (c >= '0' && c <= '9'); }

int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// The characters of valid UTF-8 text, one at a time, with one of look-ahead.
class Chars {
 public:
  explicit Chars(std::string_view text) : text_(text) {}
  bool done() const { return pos_ >= text_.size(); }
  // Decodes from a copy of the position, so nothing is consumed; callers test done() first.
  char32_t peek() const {
    size_t at = pos_;
    return utf8::next_code_point(text_, at);
  }
  char32_t next() { return utf8::next_code_point(text_, pos_); }
  // Moves past the characters while `keep` holds for them.
  template <class Pred>
  void skip_while(Pred keep) {
    while (!done() && keep(peek())) next();
  }
  void skip_one_space() {
    if (!done() && peek() == ' ') next();
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

std::string strip_rtf(std::string_view rtf) {
  std::string out;
  Chars in(rtf);
  while (!in.done()) {
    char32_t c = in.next();
    if (c == '\r' || c == '{' || c == '}') continue;
    if (c != '\\') {
      utf8::append_code_point(out, c);
      continue;
    }
    if (in.done()) break;
    char32_t e = in.next();
    if (e == '\'') {
      if (in.done()) break;
      char32_t hi = in.next();
      if (in.done()) break;
      char32_t lo = in.next();
      // The escape \'e9 gives 14 * 16 + 9 = 233, which is é. If either character is not a
      // hexadecimal digit, both are still consumed and nothing is written.
      if (hex_value(hi) >= 0 && hex_value(lo) >= 0) utf8::append_code_point(out, hex_value(hi) * 16 + hex_value(lo));
    } else if (is_ascii_letter(e)) {
      std::string word(1, static_cast<char>(e));
      while (!in.done() && is_ascii_letter(in.peek())) word += static_cast<char>(in.next());
      // The number and a single space after it belong to the control word: "\b1 x" leaves "x",
      // while a second space would stay as text.
      in.skip_while(is_number_char);
      in.skip_one_space();
      // The whole word is compared, so "pard" adds no line feed.
      if (word == "par" || word == "line") out += '\n';
    } else if (is_number_char(e)) {
      in.skip_while(is_number_char);
      in.skip_one_space();
    } else if (e != ' ') {
      // A backslash, a brace or any other character stands for itself.
      utf8::append_code_point(out, e);
    }
  }
  return out;
}

ParsedDocument read_rtf_file(const DocumentFile& file, ParseBudget& budget) {
  std::string stripped = strip_rtf(read_utf8_file(file, "RTF"));
  budget.add_text(stripped.size());
  std::string text = normalize_text(stripped);
  stripped = {};
  ParsedDocument doc = parsed_text_document(file.path(), text);
  // parsed_text_document splits without a budget, so its blocks are counted here.
  budget.hold_nodes(doc.blocks.size());
  return doc;
}

}  // namespace uruz
