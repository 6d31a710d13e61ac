// The tokenizer of HCL native syntax. The parser drives it: tokens of bodies and
// expressions come from `next`, and the literal runs of templates from
// `scan_literal`, because what a character means depends on whether the parser
// stands inside a template. Single-threaded; one lexer per parse.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace uruz::hcl {

// A syntax error: its description and where it was found (line and column from 1).
class SyntaxError : public std::runtime_error {
 public:
  SyntaxError(const std::string& message, size_t line, size_t column);
  size_t line() const { return line_; }
  size_t column() const { return column_; }

 private:
  size_t line_;
  size_t column_;
};

enum class Tok {
  Eof,
  Newline,
  Ident,
  Number,
  OQuote,
  Heredoc,
  LBrace,
  RBrace,
  LBrack,
  RBrack,
  LParen,
  RParen,
  Equal,
  Comma,
  Dot,
  Ellipsis,
  Question,
  Colon,
  FatArrow,
  DoubleColon,
  Tilde,
  EqEq,
  NotEq,
  Lt,
  Gt,
  Le,
  Ge,
  And,
  Or,
  Bang,
  Plus,
  Minus,
  Star,
  Slash,
  Percent,
  TemplateInterp,   // "${", only returned by scan_literal's caller
  TemplateControl,  // "%{"
};

// How a token reads in an error text ("`{`", "identifier", "end of input").
std::string describe(Tok tok);

struct Token {
  Tok kind = Tok::Eof;
  size_t begin = 0;
  size_t end = 0;
  std::string text;    // an identifier, a number as written, a heredoc's marker
  bool flush = false;  // a heredoc opened with "<<-"
};

// Where a template's literal run stopped.
enum class LiteralStop { Quote, Interp, Control, End };

struct Literal {
  std::string text;   // escapes decoded, "$${" and "%%{" kept as written
  std::string value;  // escapes decoded, "$${" and "%%{" as "${" and "%{"

  LiteralStop stop = LiteralStop::End;
  size_t stop_at = 0;  // offset of the closing quote or of "${" / "%{"
};

class Lexer {
 public:
  explicit Lexer(std::string_view text);

  Token next();
  size_t pos() const { return pos_; }
  std::string_view text() const { return text_; }

  // Digits only, for the legacy index form `a.0`.
  Token digits();
  // Whether the next character after blanks is a digit.
  bool at_digit();

  // A literal run of a template. Quoted: stops at an unescaped '"', "${" or "%{",
  // fails at a newline or the end; "$${" and "%%{" stay as written. Heredoc body:
  // no escapes, stops at "${", "%{" or the end of the text.
  Literal scan_literal(bool quoted);

  // After a heredoc token: the body up to the line holding only the marker, with
  // the least common indentation removed for "<<-". Leaves the lexer after the
  // marker.
  std::string scan_heredoc(const Token& opener);

  [[noreturn]] void fail(size_t offset, const std::string& message) const;

 private:
  void skip_space_and_comments();
  Token make(Tok kind, size_t begin, size_t length);
  Token number(size_t begin);
  Token identifier(size_t begin);
  Token heredoc(size_t begin);

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace uruz::hcl
