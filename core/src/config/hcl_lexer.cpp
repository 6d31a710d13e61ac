/*
 * Cuts HCL text into tokens on demand, moving one shared position, `pos_`, through a view of the
 * text. `next` skips blanks and comments and picks the token by its first character, handing
 * numbers, identifiers and heredoc openers to their own readers. Strings and heredocs need the
 * caller's help: after an OQuote token `scan_literal` has to read the content, and after a Heredoc
 * token `scan_heredoc` has to, before `next` is called again. Failures go through `fail`, which
 * turns an offset into a line and column and throws SyntaxError.
 */
#include "config/hcl_lexer.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "config/unicode_identifier.hpp"
#include "utf8_text.hpp"

namespace uruz::hcl {

SyntaxError::SyntaxError(const std::string& message, size_t line, size_t column)
    : std::runtime_error(fmt::format("{} at line {} column {}", message, line, column)), line_(line), column_(column) {}

std::string describe(Tok tok) {
  switch (tok) {
    case Tok::Eof: return "end of input";
    case Tok::Newline: return "newline";
    case Tok::Ident: return "identifier";
    case Tok::Number: return "number";
    case Tok::OQuote: return "string";
    case Tok::Heredoc: return "heredoc";
    case Tok::LBrace: return "`{`";
    case Tok::RBrace: return "`}`";
    case Tok::LBrack: return "`[`";
    case Tok::RBrack: return "`]`";
    case Tok::LParen: return "`(`";
    case Tok::RParen: return "`)`";
    case Tok::Equal: return "`=`";
    case Tok::Comma: return "`,`";
    case Tok::Dot: return "`.`";
    case Tok::Ellipsis: return "`...`";
    case Tok::Question: return "`?`";
    case Tok::Colon: return "`:`";
    case Tok::FatArrow: return "`=>`";
    case Tok::DoubleColon: return "`::`";
    case Tok::Tilde: return "`~`";
    case Tok::EqEq: return "`==`";
    case Tok::NotEq: return "`!=`";
    case Tok::Lt: return "`<`";
    case Tok::Gt: return "`>`";
    case Tok::Le: return "`<=`";
    case Tok::Ge: return "`>=`";
    case Tok::And: return "`&&`";
    case Tok::Or: return "`||`";
    case Tok::Bang: return "`!`";
    case Tok::Plus: return "`+`";
    case Tok::Minus: return "`-`";
    case Tok::Star: return "`*`";
    case Tok::Slash: return "`/`";
    case Tok::Percent: return "`%`";
    case Tok::TemplateInterp: return "`${`";
    case Tok::TemplateControl: return "`%{`";
  }
  return "token";
}

namespace {

// The length in bytes of the character at `pos` of valid UTF-8 `text` when it may
// start an identifier (a letter of ID_Start or '_'), or continue one (ID_Continue
// or '-'); 0 when it may not or `pos` is at the end.
size_t identifier_start_at(std::string_view text, size_t pos) {
  if (pos >= text.size()) return 0;
  const auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ? 1 : 0;
  size_t end = pos;
  return is_id_start(utf8::next_code_point(text, end)) ? end - pos : 0;
}

size_t identifier_char_at(std::string_view text, size_t pos) {
  if (pos >= text.size()) return 0;
  const auto c = static_cast<unsigned char>(text[pos]);
  // A hyphen continues an identifier, so `a-b` is one name while `a - b` is three tokens.
  if (c < 0x80) return identifier_start_at(text, pos) || (c >= '0' && c <= '9') || c == '-' ? 1 : 0;
  size_t end = pos;
  return is_id_continue(utf8::next_code_point(text, end)) ? end - pos : 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The lexer keeps a view, so the text must outlive it.
Lexer::Lexer(std::string_view text) : text_(text) {}

void Lexer::fail(size_t offset, const std::string& message) const {
  offset = std::min(offset, text_.size());
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i)
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  throw SyntaxError(message, line, offset - line_start + 1);
}

// Newlines are left alone because they are tokens; a line comment therefore stops before its
// newline. A carriage return counts as a blank, so a CRLF ending gives one Newline token.
void Lexer::skip_space_and_comments() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++pos_;
    } else if (c == '#' || (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/')) {
      while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
    } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '*') {
      size_t close = text_.find("*/", pos_ + 2);
      if (close == std::string_view::npos) fail(pos_, "unterminated comment");
      pos_ = close + 2;
    } else {
      return;
    }
  }
}

// Building a token also consumes it: `pos_` moves to its end.
Token Lexer::make(Tok kind, size_t begin, size_t length) {
  pos_ = begin + length;
  Token token;
  token.kind = kind;
  token.begin = begin;
  token.end = pos_;
  return token;
}

Token Lexer::next() {
  skip_space_and_comments();
  const size_t b = pos_;
  if (b >= text_.size()) return make(Tok::Eof, b, 0);
  const char c = text_[b];
  const char n = b + 1 < text_.size() ? text_[b + 1] : '\0';
  switch (c) {
    case '\n': return make(Tok::Newline, b, 1);
    case '{': return make(Tok::LBrace, b, 1);
    case '}': return make(Tok::RBrace, b, 1);
    case '[': return make(Tok::LBrack, b, 1);
    case ']': return make(Tok::RBrack, b, 1);
    case '(': return make(Tok::LParen, b, 1);
    case ')': return make(Tok::RParen, b, 1);
    case ',': return make(Tok::Comma, b, 1);
    case '?': return make(Tok::Question, b, 1);
    case '~': return make(Tok::Tilde, b, 1);
    case '+': return make(Tok::Plus, b, 1);
    case '-': return make(Tok::Minus, b, 1);
    case '*': return make(Tok::Star, b, 1);
    case '/': return make(Tok::Slash, b, 1);
    case '%': return make(Tok::Percent, b, 1);
    case '"': return make(Tok::OQuote, b, 1);
    case '.':
      if (n == '.' && b + 2 < text_.size() && text_[b + 2] == '.') return make(Tok::Ellipsis, b, 3);
      return make(Tok::Dot, b, 1);
    case ':': return n == ':' ? make(Tok::DoubleColon, b, 2) : make(Tok::Colon, b, 1);
    case '=':
      if (n == '=') return make(Tok::EqEq, b, 2);
      if (n == '>') return make(Tok::FatArrow, b, 2);
      return make(Tok::Equal, b, 1);
    case '!': return n == '=' ? make(Tok::NotEq, b, 2) : make(Tok::Bang, b, 1);
    case '<':
      if (n == '<') return heredoc(b);
      return n == '=' ? make(Tok::Le, b, 2) : make(Tok::Lt, b, 1);
    case '>': return n == '=' ? make(Tok::Ge, b, 2) : make(Tok::Gt, b, 1);
    case '&':
      if (n == '&') return make(Tok::And, b, 2);
      // A single `&` or `|` falls out of the switch and ends as an unexpected character.
      break;
    case '|':
      if (n == '|') return make(Tok::Or, b, 2);
      break;
    default: break;
  }
  if (is_digit(c)) return number(b);
  if (identifier_start_at(text_, b) != 0) return identifier(b);
  if (static_cast<unsigned char>(c) < 0x80) fail(b, "unexpected character");
  size_t end = b;
  fail(b, fmt::format("unexpected character U+{:04X}", static_cast<uint32_t>(utf8::next_code_point(text_, end))));
}

// A point or exponent is taken only when a digit follows it, an exponent's sign aside. So `1.x`
// gives Number `1` and then a Dot, and `2em` gives Number `2` and then the identifier `em`.
Token Lexer::number(size_t b) {
  size_t i = b;
  while (i < text_.size() && is_digit(text_[i])) ++i;
  if (i + 1 < text_.size() && text_[i] == '.' && is_digit(text_[i + 1])) {
    ++i;
    while (i < text_.size() && is_digit(text_[i])) ++i;
  }
  if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
    size_t j = i + 1;
    if (j < text_.size() && (text_[j] == '+' || text_[j] == '-')) ++j;
    if (j < text_.size() && is_digit(text_[j])) {
      while (j < text_.size() && is_digit(text_[j])) ++j;
      i = j;
    }
  }
  Token token = make(Tok::Number, b, i - b);
  token.text = std::string(text_.substr(b, i - b));
  return token;
}

// Reads an index after a dot as bare digits. With `number`, the `0.1` in `a.0.1` would become one
// literal instead of two indexes.
Token Lexer::digits() {
  skip_space_and_comments();
  size_t i = pos_;
  while (i < text_.size() && is_digit(text_[i])) ++i;
  if (i == pos_) fail(pos_, "expected an attribute name or index after `.`");
  const size_t b = pos_;
  Token token = make(Tok::Number, b, i - b);
  token.text = std::string(text_.substr(b, i - b));
  return token;
}

// Passes blanks but leaves the digit unread, so the caller can choose between `digits` and `next`.
bool Lexer::at_digit() {
  skip_space_and_comments();
  return pos_ < text_.size() && is_digit(text_[pos_]);
}

Token Lexer::identifier(size_t b) {
  size_t i = b + identifier_start_at(text_, b);
  while (size_t n = identifier_char_at(text_, i)) i += n;
  Token token = make(Tok::Ident, b, i - b);
  token.text = std::string(text_.substr(b, i - b));
  return token;
}

// Reads just the opener, `<<EOT` or `<<-EOT` with its line end, and leaves `pos_` at the first
// body line. The marker has to follow directly, and nothing, not even a space, may stand between
// it and the line end.
Token Lexer::heredoc(size_t b) {
  size_t i = b + 2;
  bool flush = false;
  if (i < text_.size() && text_[i] == '-') {
    flush = true;
    ++i;
  }
  const size_t name_begin = i;
  if (identifier_start_at(text_, i) == 0) fail(i, "expected a heredoc marker after `<<`");
  while (size_t n = identifier_char_at(text_, i)) i += n;
  std::string marker(text_.substr(name_begin, i - name_begin));
  if (i < text_.size() && text_[i] == '\r') ++i;
  if (i >= text_.size() || text_[i] != '\n') fail(i, "expected a newline after the heredoc marker");
  Token token = make(Tok::Heredoc, b, i + 1 - b);
  token.text = std::move(marker);
  token.flush = flush;
  return token;
}

// Has to run right after the opener was read, while `pos_` is at the start of a line. Collects
// lines up to one that holds just the marker, with or without blanks round it, and joins them
// again, with the common indentation removed for `<<-`.
std::string Lexer::scan_heredoc(const Token& opener) {
  struct Line {
    std::string_view text;  // without its newline
    bool has_newline;
  };
  std::vector<Line> lines;
  size_t i = pos_;
  for (;;) {
    if (i >= text_.size()) fail(opener.begin, fmt::format("unterminated heredoc `{}`", opener.text));
    size_t nl = text_.find('\n', i);
    std::string_view line = text_.substr(i, nl == std::string_view::npos ? text_.size() - i : nl - i);
    std::string_view trimmed = line;
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) trimmed.remove_prefix(1);
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t' || trimmed.back() == '\r'))
      trimmed.remove_suffix(1);
    if (trimmed == opener.text) {
      // The marker line ends the heredoc; its newline is left to end the attribute.
      pos_ = i + line.size();
      if (pos_ > 0 && text_[pos_ - 1] == '\r') --pos_;
      break;
    }
    lines.push_back({line, nl != std::string_view::npos});
    if (nl == std::string_view::npos) fail(opener.begin, fmt::format("unterminated heredoc `{}`", opener.text));
    i = nl + 1;
  }

  size_t strip = 0;
  if (opener.flush) {
    strip = std::string_view::npos;
    for (const auto& line : lines) {
      size_t indent = 0;
      while (indent < line.text.size() && (line.text[indent] == ' ' || line.text[indent] == '\t')) ++indent;
      if (indent == line.text.size() || (indent + 1 == line.text.size() && line.text[indent] == '\r'))
        continue;  // blank lines do not count
      strip = std::min(strip, indent);
    }
    // When every line is blank there is no indent to share, and the lines stay as they are.
    if (strip == std::string_view::npos) strip = 0;
  }
  std::string body;
  for (const auto& line : lines) {
    std::string_view text = line.text;
    size_t cut = 0;
    while (cut < strip && cut < text.size() && (text[cut] == ' ' || text[cut] == '\t')) ++cut;
    body.append(text.substr(cut));
    // Each line gets a newline, the last included; a heredoc without lines gives empty text.
    body += '\n';
  }
  return body;
}

// Builds two forms at once: `text` keeps `$${` as written, `value` turns it into `${`, and
// backslash escapes are decoded in both. It stops at a closing quote, at `${` or `%{`, or at the
// end of unquoted text, and says which in `stop`. Reading starts at `pos_`, so another call after
// an interpolation's closing brace goes on with the rest.
Literal Lexer::scan_literal(bool quoted) {
  Literal out;
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    const char n = pos_ + 1 < text_.size() ? text_[pos_ + 1] : '\0';
    // Has to be taken as a unit: otherwise the first `$` would pass as plain text and the `${`
    // after it would open an interpolation.
    if ((c == '$' || c == '%') && n == c && pos_ + 2 < text_.size() && text_[pos_ + 2] == '{') {
      out.text.append(text_.substr(pos_, 3));
      out.value.append(text_.substr(pos_ + 1, 2));
      pos_ += 3;
      continue;
    }
    if ((c == '$' || c == '%') && n == '{') {
      out.stop = c == '$' ? LiteralStop::Interp : LiteralStop::Control;
      // `stop_at` marks the `$` or `%`, while `pos_` goes past the brace, ready for the
      // expression.
      out.stop_at = pos_;
      pos_ += 2;
      return out;
    }
    if (!quoted) {
      out.text += c;
      out.value += c;
      ++pos_;
      continue;
    }
    if (c == '"') {
      out.stop = LiteralStop::Quote;
      out.stop_at = pos_;
      ++pos_;
      return out;
    }
    if (c == '\n') fail(pos_, "unterminated string: a quoted string ends at a newline");
    if (c != '\\') {
      out.text += c;
      out.value += c;
      ++pos_;
      continue;
    }
    const size_t at = pos_;
    // A backslash as the last character takes `pos_` past the end, but `n` is then NUL and the
    // default case fails.
    pos_ += 2;
    const size_t before = out.text.size();
    switch (n) {
      case 'n': out.text += '\n'; break;
      case 'r': out.text += '\r'; break;
      case 't': out.text += '\t'; break;
      case '"': out.text += '"'; break;
      case '\\': out.text += '\\'; break;
      case 'u':
      case 'U': {
        const size_t width = n == 'u' ? 4 : 8;
        uint32_t cp = 0;
        for (size_t k = 0; k < width; ++k) {
          int v = pos_ < text_.size() ? hex_value(text_[pos_]) : -1;
          if (v < 0) fail(at, "invalid unicode escape");
          // Eight hex digits at most fill the 32 bits exactly, so this cannot overflow. The digits
          // `00e9` give 0xE9.
          cp = cp * 16 + static_cast<uint32_t>(v);
          ++pos_;
        }
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) fail(at, "invalid unicode escape");
        utf8::append_code_point(out.text, cp);
        break;
      }
      default: fail(at, "invalid escape sequence");
    }
    out.value.append(out.text, before);
  }
  if (quoted) fail(pos_, "unterminated string");
  out.stop = LiteralStop::End;
  out.stop_at = pos_;
  return out;
}

}  // namespace uruz::hcl
