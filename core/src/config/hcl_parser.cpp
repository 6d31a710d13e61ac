/*
 * Turns HCL text into a Document: a tree of attributes, blocks and expressions whose spans are
 * offsets into the source it carries. Parsing is recursive descent with one token of lookahead:
 * bodies hand values to parse_expr, which descends through conditional, binary, unary and postfix
 * forms to single terms, and string templates call back into parse_expr for their sequences. The
 * lookahead token and the stack of newline modes are shared by these methods, so calls that go
 * straight to the lexer need the lookahead to be empty. Some parts, such as operators, index
 * expressions and loop variable names, are checked for syntax but not stored. The first error ends
 * the parse by exception.
 */
#include "config/hcl_parser.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "config/hcl_lexer.hpp"
#include "utf8_text.hpp"

namespace uruz::hcl {

namespace {

// Level 96 is accepted and level 97 fails. Expressions, blocks, unary operators and template
// sequences each count one, so `((1))` reaches depth 3: the outer expression and one more per
// parenthesis.
constexpr int kMaxDepth = 96;

class Parser {
 public:
  // Only a view is held, so the caller's string must outlive the parser. A nonzero depth lets a
  // nested parser continue the count of the one that created it.
  Parser(std::string_view text, int depth) : lex_(text), text_(text), depth_(depth) {}

  Body document() {
    newlines_.push_back(false);
    Body body = parse_body(true);
    return body;
  }

  // A heredoc's body as a template; only its syntax matters.
  void heredoc_template() {
    newlines_.push_back(false);
    std::string text;
    std::string value;
    parse_template(false, text, value);
  }

 private:
  // --- tokens -------------------------------------------------------------

  const Token& peek() {
    // The reference points into `ahead_` and goes stale once the token is taken, which is why
    // callers copy the kind or the token before moving on.
    if (!ahead_) ahead_ = lex_.next();
    while (ignoring_newlines() && ahead_->kind == Tok::Newline) ahead_ = lex_.next();
    return *ahead_;
  }

  Token take() {
    peek();
    Token token = std::move(*ahead_);
    // With the lookahead empty, the lexer stands right behind the taken token. Direct calls to
    // scan_literal, scan_heredoc, digits and pos rely on that; with a token still held they would
    // start too far on.
    ahead_.reset();
    return token;
  }

  Token expect(Tok kind, std::string_view what) {
    const Token& token = peek();
    if (token.kind != kind) lex_.fail(token.begin, fmt::format("expected {}, found {}", what, describe(token.kind)));
    return take();
  }

  // Keywords are plain identifiers to the lexer and count only where the grammar asks for them, so
  // `for = 1` in a body is still an attribute.
  bool peek_keyword(std::string_view word) {
    const Token& token = peek();
    return token.kind == Tok::Ident && token.text == word;
  }

  // The innermost construct decides: an object inside parentheses sees newlines as separators
  // again, though the parentheses ignore them.
  bool ignoring_newlines() const { return !newlines_.empty() && newlines_.back(); }

  // Newlines separate items in bodies and object constructors and are blanks
  // inside parentheses, brackets and template sequences. The mode changes only
  // when no token is looked ahead, so a newline is never dropped by mistake.
  struct NewlineMode {
    NewlineMode(Parser& p, bool ignore) : parser(p) { parser.newlines_.push_back(ignore); }
    ~NewlineMode() { parser.newlines_.pop_back(); }
    Parser& parser;
  };

  // Holds one level of nesting for the lifetime of a scope. If the constructor throws, the
  // destructor does not run and the count stays raised, which no longer matters because the error
  // ends the parse.
  struct Depth {
    Depth(Parser& p, size_t at) : parser(p) {
      if (++parser.depth_ > kMaxDepth) parser.lex_.fail(at, "nesting too deep");
    }
    ~Depth() { --parser.depth_; }
    Parser& parser;
  };

  // Callers that do not know the end yet pass 0 and must set `span.end` before returning the node.
  ExprPtr make(Expr::Kind kind, size_t begin, size_t end) {
    auto expr = std::make_unique<Expr>();
    expr->kind = kind;
    expr->span = {begin, end};
    return expr;
  }

  // --- bodies -------------------------------------------------------------

  Body parse_body(bool top) {
    Body body;
    for (;;) {
      const Token& token = peek();
      if (token.kind == Tok::Newline) {
        take();
        continue;
      }
      if (token.kind == Tok::Eof) {
        if (!top) lex_.fail(token.begin, "expected `}` to close the block, found end of input");
        return body;
      }
      if (token.kind == Tok::RBrace) {
        if (top) lex_.fail(token.begin, "unexpected `}`");
        // The brace is left looked ahead for parse_block to take, since its position and presence
        // are checked there.
        return body;
      }
      if (token.kind != Tok::Ident)
        lex_.fail(token.begin, fmt::format("expected an attribute or block, found {}", describe(token.kind)));
      Token name = take();
      // One token after the name settles the form: `a = 1` is an attribute, while `a "x" {` and `a
      // {` are blocks. Repeated names are not rejected here; each becomes its own entry.
      if (peek().kind == Tok::Equal) {
        take();
        body.attributes.push_back(Attribute{name.text, parse_expr()});
      } else {
        body.blocks.push_back(parse_block(std::move(name)));
      }
      end_of_item(top);
    }
  }

  Block parse_block(Token name) {
    Block block;
    block.identifier = std::move(name.text);
    // Labels may be bare or quoted, in any number. A newline is not skipped here, so the opening
    // brace must stand on the same line as the identifier.
    for (;;) {
      const Token& token = peek();
      if (token.kind == Tok::Ident) {
        block.labels.push_back(take().text);
      } else if (token.kind == Tok::OQuote) {
        Token quote = take();
        std::string text;
        std::string value;
        if (parse_template(true, text, value)) lex_.fail(quote.begin, "a block label must be a literal string");
        // `value` has the template escapes resolved, so the label `"a$${b"` becomes `a${b`.
        block.labels.push_back(std::move(value));
      } else if (token.kind == Tok::LBrace) {
        break;
      } else {
        lex_.fail(token.begin, fmt::format("expected `=`, a block label or `{{` after `{}`, found {}", block.identifier,
                                           describe(token.kind)));
      }
    }
    Token open = take();
    Depth depth(*this, open.begin);
    block.body = parse_body(false);
    expect(Tok::RBrace, "`}`");
    return block;
  }

  void end_of_item(bool top) {
    const Token& token = peek();
    if (token.kind == Tok::Newline) {
      take();
      return;
    }
    // A closing brace is accepted but not taken, which allows `b { x = 1 }` on one line. Two
    // attributes on one line, as in `x = 1 y = 2`, fail below.
    if (token.kind == Tok::Eof || (!top && token.kind == Tok::RBrace)) return;
    lex_.fail(token.begin,
              fmt::format("expected a newline after an attribute or block, found {}", describe(token.kind)));
  }

  // --- expressions --------------------------------------------------------

  ExprPtr parse_expr() {
    Depth depth(*this, peek().begin);
    ExprPtr cond = parse_binary(0);
    if (peek().kind != Tok::Question) return cond;
    take();
    // Both branches are full expressions, so the conditional groups to the right: `a ? b : c ? d :
    // e` has `c ? d : e` as its last child. In a body, a newline after `?` is an error unless
    // parentheses surround the expression.
    ExprPtr yes = parse_expr();
    expect(Tok::Colon, "`:` of a conditional");
    ExprPtr no = parse_expr();
    auto out = make(Expr::Kind::Conditional, cond->span.begin, no->span.end);
    out->children.push_back(std::move(cond));
    out->children.push_back(std::move(yes));
    out->children.push_back(std::move(no));
    return out;
  }

  // A higher level binds tighter. The -1 for other tokens matches no level, and so ends the loop
  // in parse_binary.
  static int level_of(Tok kind) {
    switch (kind) {
      case Tok::Or: return 0;
      case Tok::And: return 1;
      case Tok::EqEq:
      case Tok::NotEq: return 2;
      case Tok::Lt:
      case Tok::Gt:
      case Tok::Le:
      case Tok::Ge: return 3;
      case Tok::Plus:
      case Tok::Minus: return 4;
      case Tok::Star:
      case Tok::Slash:
      case Tok::Percent: return 5;
      default: return -1;
    }
  }

  // Parses operands one level tighter and folds them to the left: `1 - 2 - 3` becomes `(1 - 2) -
  // 3`, and in `1 + 2 * 3` the right operand at level 4 is the whole product. A new operator needs
  // a level in level_of, and a level above 5 also needs the limit here raised.
  ExprPtr parse_binary(int level) {
    if (level > 5) return parse_unary();
    ExprPtr left = parse_binary(level + 1);
    while (level_of(peek().kind) == level) {
      take();
      ExprPtr right = parse_binary(level + 1);
      auto out = make(Expr::Kind::Binary, left->span.begin, right->span.end);
      out->children.push_back(std::move(left));
      out->children.push_back(std::move(right));
      left = std::move(out);
    }
    return left;
  }

  ExprPtr parse_unary() {
    const Token& token = peek();
    if (token.kind != Tok::Bang && token.kind != Tok::Minus) return parse_postfix();
    Token op = take();
    Depth depth(*this, op.begin);
    ExprPtr operand = parse_unary();
    // A minus sign directly before a number literal makes a negative literal.
    if (op.kind == Tok::Minus && operand->kind == Expr::Kind::Number && operand->text.front() != '-') {
      operand->text.insert(0, "-");
      operand->span.begin = op.begin;
      return operand;
    }
    // For `- -5` the inner call already returns the literal `-5`, so the outer sign ends up here
    // as a Unary node instead of producing `--5`. `-(5)` also comes here, because its operand is a
    // Parens node.
    auto out = make(Expr::Kind::Unary, op.begin, operand->span.end);
    out->children.push_back(std::move(operand));
    return out;
  }

  // Each step wraps the expression so far, so `a.b[0]` is a Traversal around a Traversal around
  // the variable `a`. Names and indexes survive only in the span, which reaches to the end of the
  // step.
  ExprPtr parse_postfix() {
    ExprPtr expr = parse_term();
    for (;;) {
      const Token& token = peek();
      size_t end = 0;
      if (token.kind == Tok::Dot) {
        take();
        // Asked of the lexer before any peek, so that in `a.0.1` the digits are read one index at
        // a time and not as the number `0.1`.
        if (lex_.at_digit()) {
          end = lex_.digits().end;
        } else {
          const Token& next = peek();
          if (next.kind == Tok::Ident || next.kind == Tok::Star) {
            end = take().end;
          } else {
            lex_.fail(next.begin, fmt::format("expected an attribute name after `.`, found {}", describe(next.kind)));
          }
        }
      } else if (token.kind == Tok::LBrack) {
        Token open = take();
        {
          // The mode must end once `]` is taken and before the loop peeks again; otherwise the
          // newline that ends the attribute would be skipped.
          NewlineMode mode(*this, true);
          if (peek().kind == Tok::Star) {
            take();
          } else {
            parse_expr();
          }
          end = expect(Tok::RBrack, "`]`").end;
        }
        (void)open;
      } else {
        return expr;
      }
      auto out = make(Expr::Kind::Traversal, expr->span.begin, end);
      out->children.push_back(std::move(expr));
      expr = std::move(out);
    }
  }

  ExprPtr parse_term() {
    const Token& token = peek();
    switch (token.kind) {
      case Tok::Number: {
        Token number = take();
        auto out = make(Expr::Kind::Number, number.begin, number.end);
        out->text = std::move(number.text);
        return out;
      }
      case Tok::Ident: return parse_identifier_term();
      case Tok::OQuote: {
        Token quote = take();
        auto out = make(Expr::Kind::String, quote.begin, 0);
        std::string text;
        std::string value;
        // With sequences the node keeps the template as written, so an escaped `$${` stays
        // distinct from a real `${`. Without them the plain value is enough: `"a$${b"` is a String
        // holding `a${b`.
        if (parse_template(true, text, value)) {
          out->kind = Expr::Kind::Template;
          out->text = std::move(text);
        } else {
          out->text = std::move(value);
        }
        // parse_template leaves no token looked ahead, so this is the end of the string and not of
        // whatever follows it.
        out->span.end = lex_.pos();
        return out;
      }
      case Tok::Heredoc: {
        Token opener = take();
        std::string body = lex_.scan_heredoc(opener);
        try {
          // The inner parser gets the current depth, so heredocs nested in heredocs cannot restart
          // the count.
          Parser inner(body, depth_);
          inner.heredoc_template();
        } catch (const SyntaxError& error) {
          // Offsets in the inner error refer to the extracted body, not to this text, so the error
          // is raised again at the heredoc's opener with only its message carried over.
          lex_.fail(opener.begin, fmt::format("invalid template in heredoc `{}`: {}", opener.text, error.what()));
        }
        auto out = make(Expr::Kind::Template, opener.begin, lex_.pos());
        out->text = std::move(body);
        return out;
      }
      case Tok::LBrack: return parse_tuple();
      case Tok::LBrace: return parse_object();
      case Tok::LParen: {
        Token open = take();
        ExprPtr inner;
        size_t end = 0;
        {
          NewlineMode mode(*this, true);
          inner = parse_expr();
          end = expect(Tok::RParen, "`)`").end;
        }
        auto out = make(Expr::Kind::Parens, open.begin, end);
        out->children.push_back(std::move(inner));
        return out;
      }
      default: lex_.fail(token.begin, fmt::format("expected an expression, found {}", describe(token.kind)));
    }
  }

  ExprPtr parse_identifier_term() {
    Token name = take();
    // `null`, `true` and `false` are literals only when no call follows; `true(1)` would parse as
    // a function call.
    const Tok after = peek().kind;
    if (after != Tok::LParen && after != Tok::DoubleColon) {
      if (name.text == "null") return make(Expr::Kind::Null, name.begin, name.end);
      if (name.text == "true" || name.text == "false") {
        auto out = make(Expr::Kind::Bool, name.begin, name.end);
        out->boolean = name.text == "true";
        return out;
      }
      auto out = make(Expr::Kind::Variable, name.begin, name.end);
      out->text = std::move(name.text);
      return out;
    }
    // A function call, its name perhaps qualified by namespaces ("ns::name").
    const size_t begin = name.begin;
    std::string bare = std::move(name.text);
    while (peek().kind == Tok::DoubleColon) {
      take();
      // Each round overwrites the name, so `a::b::f(x)` is stored as a call of `f`.
      bare = expect(Tok::Ident, "a function name after `::`").text;
    }
    expect(Tok::LParen, "`(` of a function call");
    auto out = make(Expr::Kind::FuncCall, begin, 0);
    out->text = std::move(bare);
    NewlineMode mode(*this, true);
    for (;;) {
      // Checked before each argument, which admits both `f()` and a trailing comma as in `f(a,)`.
      if (peek().kind == Tok::RParen) break;
      out->children.push_back(parse_expr());
      const Tok next = peek().kind;
      if (next == Tok::Ellipsis) {
        take();
        if (peek().kind != Tok::RParen)
          lex_.fail(peek().begin, "an expanded argument (`...`) must be the last argument");
        break;
      }
      if (next == Tok::Comma) {
        take();
        continue;
      }
      if (next != Tok::RParen)
        lex_.fail(peek().begin, fmt::format("expected `,` or `)` in a function call, found {}", describe(next)));
    }
    // Each way out of the loop leaves `)` looked ahead. Taking it here empties the lookahead
    // before `mode` is popped.
    out->span.end = take().end;
    return out;
  }

  ExprPtr parse_tuple() {
    Token open = take();
    NewlineMode mode(*this, true);
    // parse_for takes the closing bracket itself and runs under the newline mode set above.
    if (peek_keyword("for")) return parse_for(open, false);
    auto out = make(Expr::Kind::Tuple, open.begin, 0);
    for (;;) {
      if (peek().kind == Tok::RBrack) break;
      out->children.push_back(parse_expr());
      const Tok next = peek().kind;
      if (next == Tok::Comma) {
        take();
        continue;
      }
      if (next != Tok::RBrack)
        lex_.fail(peek().begin, fmt::format("expected `,` or `]` in a tuple, found {}", describe(next)));
    }
    out->span.end = take().end;
    return out;
  }

  ExprPtr parse_object() {
    Token open = take();
    // Newlines must stay visible here because they separate items: `a = 1` and `b = 2` on two
    // lines need no comma, but on one line they do.
    NewlineMode mode(*this, false);
    while (peek().kind == Tok::Newline) take();
    if (peek_keyword("for")) {
      // The `for` form has no items to separate, so newlines turn into blanks. The token held at
      // this point is `for` itself, so the switch loses nothing.
      NewlineMode inner(*this, true);
      return parse_for(open, true);
    }
    auto out = make(Expr::Kind::Object, open.begin, 0);
    for (;;) {
      while (peek().kind == Tok::Newline) take();
      if (peek().kind == Tok::RBrace) break;
      ObjectItem item;
      // Keys are parsed as ordinary expressions, so a bare key `a` arrives as a Variable node and
      // a quoted one as a String or Template.
      item.key = parse_expr();
      const Tok sep = peek().kind;
      if (sep != Tok::Equal && sep != Tok::Colon)
        lex_.fail(peek().begin, fmt::format("expected `=` or `:` after an object key, found {}", describe(sep)));
      take();
      item.value = parse_expr();
      out->items.push_back(std::move(item));
      const Tok next = peek().kind;
      if (next == Tok::Comma || next == Tok::Newline) {
        take();
        continue;
      }
      if (next != Tok::RBrace)
        lex_.fail(peek().begin, fmt::format("expected `,`, a newline or `}}` in an object, found {}", describe(next)));
    }
    out->span.end = take().end;
    return out;
  }

  // `[for k, v in coll : value if cond]` or `{for k, v in coll : key => value... if cond}`.
  ExprPtr parse_for(const Token& open, bool object) {
    // The caller has taken the bracket, seen `for` and set the mode that ignores newlines.
    take();  // "for"
    expect(Tok::Ident, "a variable name after `for`");
    if (peek().kind == Tok::Comma) {
      take();
      expect(Tok::Ident, "a second variable name in `for`");
    }
    if (!peek_keyword("in")) lex_.fail(peek().begin, fmt::format("expected `in`, found {}", describe(peek().kind)));
    take();
    auto out = make(Expr::Kind::For, open.begin, 0);
    // The children are ordered: collection, then the value or, for an object, key and value, then
    // the condition if there is one.
    out->children.push_back(parse_expr());
    expect(Tok::Colon, "`:` in a `for` expression");
    out->children.push_back(parse_expr());
    if (object) {
      expect(Tok::FatArrow, "`=>` in an object `for` expression");
      out->children.push_back(parse_expr());
      if (peek().kind == Tok::Ellipsis) take();
    }
    if (peek_keyword("if")) {
      take();
      out->children.push_back(parse_expr());
    }
    out->span.end = expect(object ? Tok::RBrace : Tok::RBrack, object ? "`}`" : "`]`").end;
    return out;
  }

  // --- templates ----------------------------------------------------------

  // Reads a template after its opening quote (or a heredoc body): `text` gets the
  // template as written with escapes decoded, `value` the literal value. Returns
  // whether it holds interpolation or directives.
  bool parse_template(bool quoted, std::string& text, std::string& value) {
    bool sequences = false;
    std::vector<std::string> open;  // directives awaiting their end
    for (;;) {
      // Reads straight from the lexer, so nothing may be looked ahead: callers have just taken the
      // quote, and each round ends by taking `}`.
      Literal literal = lex_.scan_literal(quoted);
      text += literal.text;
      value += literal.value;
      if (literal.stop == LiteralStop::Quote || literal.stop == LiteralStop::End) break;
      sequences = true;
      const size_t start = literal.stop_at;
      // Released at the end of each round, so sequences side by side do not add up; only nested
      // ones do.
      Depth depth(*this, start);
      {
        NewlineMode mode(*this, true);
        if (peek().kind == Tok::Tilde) take();
        if (literal.stop == LiteralStop::Interp) {
          parse_expr();
        } else {
          directive(open);
        }
        if (peek().kind == Tok::Tilde) take();
        expect(Tok::RBrace, "`}` closing a template sequence");
      }
      // Copies the sequence verbatim, from `${` or `%{` to just past `}`. For `"a${b}c"` with the
      // quote at offset 0, `start` is 2 and the position is 6, so `${b}` is appended and `text`
      // ends as `a${b}c`. `value` ends as `ac`, so it is meaningful only when the result is false.
      text.append(text_.substr(start, lex_.pos() - start));
    }
    // The list belongs to one template, so a directive must be closed in the string or heredoc
    // that opened it.
    if (!open.empty()) lex_.fail(lex_.pos(), fmt::format("template directive `{}` is not closed", open.back()));
    return sequences;
  }

  // `open` works as a stack, and a closing word must match its top. Overlapping forms therefore
  // fail: an `endfor` while an `if` is still open finds `if` on top.
  void directive(std::vector<std::string>& open) {
    const Token& token = peek();
    if (token.kind != Tok::Ident) lex_.fail(token.begin, "expected a template directive");
    Token word = take();
    if (word.text == "if") {
      parse_expr();
      open.push_back("if");
    } else if (word.text == "else") {
      if (open.empty() || open.back() != "if") lex_.fail(word.begin, "`else` outside an `if` directive");
      // Replacing the entry, not pushing one, makes a second `else` fail while a single `endif`
      // still closes the whole form.
      open.back() = "else";
    } else if (word.text == "endif") {
      if (open.empty() || (open.back() != "if" && open.back() != "else"))
        lex_.fail(word.begin, "`endif` without an `if` directive");
      open.pop_back();
    } else if (word.text == "for") {
      expect(Tok::Ident, "a variable name after `for`");
      if (peek().kind == Tok::Comma) {
        take();
        expect(Tok::Ident, "a second variable name in `for`");
      }
      if (!peek_keyword("in")) lex_.fail(peek().begin, "expected `in` in a `for` directive");
      take();
      parse_expr();
      open.push_back("for");
    } else if (word.text == "endfor") {
      if (open.empty() || open.back() != "for") lex_.fail(word.begin, "`endfor` without a `for` directive");
      open.pop_back();
    } else {
      lex_.fail(word.begin, "unknown template directive");
    }
  }

  Lexer lex_;
  // The same text the lexer reads, kept for copying template sequences as written.
  std::string_view text_;
  int depth_;
  // Empty means the next token has not been read; otherwise the lexer is already past this token.
  std::optional<Token> ahead_;
  std::vector<bool> newlines_;
};

}  // namespace

Document parse(std::string text) {
  Document doc;
  doc.source = std::move(text);
  if (!utf8::is_valid(doc.source)) throw SyntaxError("the text is not valid UTF-8", 1, 1);
  Parser parser(doc.source, 0);
  doc.body = parser.document();
  return doc;
}

}  // namespace uruz::hcl
