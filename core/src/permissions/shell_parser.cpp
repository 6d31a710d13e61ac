/*
 * Reads shell text by recursive descent into a flat list of simple commands, with here-documents,
 * loops and quoted text that holds substitutions kept beside it. list, and_or, pipeline and
 * command follow the structure; read_word and dollar read the words. Substituted commands join the
 * same list as those around them, so code that must find them notes the list's size first and then
 * works on what was added. Backquotes and unquoted here-documents get a nested Reader with the
 * same output and budget. Syntax errors and exceeded bounds leave as exceptions.
 */
#include "permissions/shell_parser.hpp"

#include <array>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "utf8_text.hpp"

namespace uruz {

// Bounds the nesting, the size of one text and the sum over all texts charged to the same budget.
// Callers charge before they read, so an oversized text costs no parsing.
void ShellReadBudget::charge(size_t bytes, int depth) {
  if (depth > limits.max_depth)
    throw ShellReadBoundError(fmt::format("it nests more than {} levels deep", limits.max_depth));
  if (bytes > limits.max_bytes) throw ShellReadBoundError(fmt::format("it is longer than {} bytes", limits.max_bytes));
  bytes_read += bytes;
  if (bytes_read > limits.max_total_bytes)
    throw ShellReadBoundError(fmt::format("its scripts take more than {} bytes to read", limits.max_total_bytes));
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// strchr also finds the NUL that ends its list, so the second test keeps the '\0' peek gives at
// the end of the text from counting as a metacharacter.
bool is_meta(char c) { return std::strchr(" \t\n;&|<>()", c) != nullptr && c != '\0'; }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The reserved words that end a list; a list is read until one of those it
// expects comes first in a command.
enum Stop : unsigned {
  // Each word is one bit, so that a list can stop at several: the commands after "then" end at
  // "elif", "else" or "fi", 2 | 4 | 8 = 14.
  kThen = 1,
  kElif = 2,
  kElse = 4,
  kFi = 8,
  kDo = 16,
  kDone = 32,
  kEsac = 64,
  kCloseBrace = 128,
};

constexpr std::array<std::pair<std::string_view, unsigned>, 8> kTerminators = {{
    {"then", kThen},
    {"elif", kElif},
    {"else", kElse},
    {"fi", kFi},
    {"do", kDo},
    {"done", kDone},
    {"esac", kEsac},
    {"}", kCloseBrace},
}};

constexpr std::array<std::string_view, 18> kReserved = {"if",     "then", "elif",     "else",  "fi",     "do",
                                                        "done",   "case", "esac",     "while", "until",  "for",
                                                        "select", "in",   "function", "time",  "coproc", "[["};

// What may end the list being read. With the defaults only the end of the text does, and a stray
// ")" or "fi" is an error.
struct Stops {
  unsigned words = 0;
  bool paren = false;      // ")" ends the list
  bool case_item = false;  // ";;", ";&" and ";;&" end it
};

// One pass over a borrowed text, which must outlive the reader, with `i_` as its cursor. Results
// are referred to by index, because the lists in `out_` grow while a construct is still being read
// and references into them could dangle.
class Reader {
 public:
  Reader(std::string_view text, ShellScript& out, ShellReadBudget& budget, int depth)
      : s_(text), out_(out), budget_(budget), depth_(depth) {
    budget_.charge(text.size(), depth);
    // peek gives '\0' for the end of the text; a NUL inside it would look the same.
    if (text.find('\0') != std::string_view::npos) throw ShellSyntaxError("it holds a NUL byte");
  }

  void script() {
    list(Stops{});
    if (!at_end()) throw unexpected();
    finish_here_docs();
  }

  // The body of an unquoted here-document: expansions and backslashes as inside
  // double quotes, double quotes themselves literal.
  ShellWord here_doc_body() {
    ShellWord word;
    while (!at_end()) {
      const char c = peek();
      // Before any other character the backslash is ordinary text and stays in the body.
      if (c == '\\' && std::strchr("$`\\\n", peek(1)) && peek(1) != '\0') {
        if (peek(1) != '\n') word.add(peek(1), ShellWord::Quoted);
        i_ += 2;
      } else if (c == '$') {
        dollar(word, true);
      } else if (c == '`') {
        backquote(word, true);
      } else {
        word.add(c, ShellWord::Quoted);
        ++i_;
      }
    }
    finish_here_docs();
    return word;
  }

 private:
  enum class WordMode { Normal, Regex };

  // A here-document whose operator has been read but whose body, after the next line break, has
  // not. `index` is the slot in `out_.here_docs` reserved for it, which the redirection already
  // refers to.
  struct PendingHereDoc {
    std::string delimiter;
    bool strip_tabs;
    bool quoted;
    size_t index;
  };

  // One level of nesting, bounded.
  class Nest {
   public:
    explicit Nest(Reader& r) : r_(r) {
      // `depth_` counts the texts around this one, `nest_` the levels inside it. As each level is
      // a recursive call, the bound also keeps deep input from using up the call stack.
      if (r_.depth_ + ++r_.nest_ > r_.budget_.limits.max_depth)
        throw ShellReadBoundError(fmt::format("it nests more than {} levels deep", r_.budget_.limits.max_depth));
    }
    ~Nest() { --r_.nest_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;

   private:
    Reader& r_;
  };

  // What was read up to a point, to go back to when an arithmetic reading turns
  // out to be a subshell.
  struct Mark {
    size_t pos, commands, here_docs, pending, quoted_code, loops;
  };

  std::string_view s_;
  size_t i_ = 0;
  ShellScript& out_;
  bool leading_ = true;                   // only assignments of literal values have been read
  std::optional<size_t> last_outermost_;  // the last simple command read outside compound ones
  ShellReadBudget& budget_;
  int depth_;
  int nest_ = 0;
  std::vector<PendingHereDoc> pending_;
  std::unordered_set<size_t> not_arithmetic_;

  bool at_end() const { return i_ >= s_.size(); }
  char peek(size_t k = 0) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }
  // substr throws when `i_` is past the end, so a step that could overshoot has to be clamped, as
  // in skip_escape.
  bool starts(std::string_view t) const { return s_.substr(i_).starts_with(t); }

  ShellSyntaxError unexpected() const {
    if (at_end()) return ShellSyntaxError("unexpected end of the command");
    if (peek() == '\n') return ShellSyntaxError("unexpected line break");
    return ShellSyntaxError(fmt::format("unexpected '{}'", s_.substr(i_, std::min<size_t>(4, s_.size() - i_))));
  }

  Mark mark() const {
    return Mark{
        i_, out_.commands.size(), out_.here_docs.size(), pending_.size(), out_.quoted_code.size(), out_.loops.size()};
  }

  // The commands read from `first` on take their input from what stands around
  // them, unless the input of one is already another's.
  void inherit_input(size_t first) {
    // Inner constructs finish before outer ones, so the nearest pipe or redirection has already
    // claimed its commands when an outer one gets here.
    for (size_t k = first; k < out_.commands.size(); ++k)
      if (out_.commands[k].input == ShellCommand::Input::Shell) out_.commands[k].input = ShellCommand::Input::Inherited;
  }
  void restore(const Mark& m) {
    // The text gone back over will be read a second time, so it is charged a second time;
    // otherwise rereading would escape the budget.
    budget_.charge(i_ - m.pos, depth_ + nest_);
    i_ = m.pos;
    out_.commands.resize(m.commands);
    out_.here_docs.resize(m.here_docs);
    pending_.resize(m.pending);
    out_.quoted_code.resize(m.quoted_code);
    out_.loops.resize(m.loops);
  }

  // Blanks and line continuations between words.
  void skip_blanks() {
    for (;;) {
      if (is_blank(peek())) ++i_;
      else if (peek() == '\\' && peek(1) == '\n') i_ += 2;
      else return;
    }
  }

  void skip_blanks_and_comment() {
    skip_blanks();
    // "#" starts a comment only where a word could start; in "a#b" read_word takes it as an
    // ordinary character.
    if (peek() == '#')
      while (!at_end() && peek() != '\n') ++i_;
  }

  // A line break: the bodies of the here-documents its line opened follow it.
  void newline() {
    ++i_;
    // Bodies follow in the order of their operators: after "cat <<A <<B" the text for A comes
    // first.
    std::vector<PendingHereDoc> docs = std::move(pending_);
    pending_.clear();
    for (const PendingHereDoc& doc : docs) read_here_doc(doc);
  }

  void linebreaks() {
    for (;;) {
      skip_blanks_and_comment();
      if (peek() != '\n') return;
      // Going through newline, not just past the character, takes pending here-document bodies out
      // of the way; they would otherwise be read as commands.
      newline();
    }
  }

  void finish_here_docs() {
    // The text ended on the operator's own line, so there is no body to read and the slot stays
    // empty.
    for (const PendingHereDoc& doc : pending_) out_.here_docs[doc.index] = ShellWord{};
    pending_.clear();
  }

  // The next line of a here-document's body; in an unquoted one a backslash
  // before the line break joins the next line to it, as the shell reads it
  // before comparing the line with the delimiter.
  std::string here_doc_line(const PendingHereDoc& doc) {
    std::string line;
    bool start = true;
    while (!at_end()) {
      const size_t eol = s_.find('\n', i_);
      std::string_view part = s_.substr(i_, eol == std::string_view::npos ? std::string_view::npos : eol - i_);
      i_ = eol == std::string_view::npos ? s_.size() : eol + 1;
      if (doc.strip_tabs && start)
        while (!part.empty() && part.front() == '\t') part.remove_prefix(1);
      start = false;
      // An odd count leaves the last backslash unescaped: "a\" joins the next line, "a\\" does
      // not. For a part made of backslashes alone npos + 1 wraps to 0, and the count is the part's
      // size.
      const size_t backslashes = part.size() - (part.find_last_not_of('\\') + 1);
      if (doc.quoted || backslashes % 2 == 0 || eol == std::string_view::npos) {
        line.append(part);
        break;
      }
      line.append(part.substr(0, part.size() - 1));
    }
    return line;
  }

  void read_here_doc(const PendingHereDoc& doc) {
    std::string raw;
    while (!at_end()) {
      const std::string line = here_doc_line(doc);
      // The delimiter must be the whole line. If it never comes, all that is left of the text is
      // the body.
      if (line == doc.delimiter) break;
      raw.append(line);
      raw.push_back('\n');
    }
    ShellWord body;
    if (doc.quoted) {
      body.add(raw, ShellWord::Quoted);
    } else {
      // The nested reader writes to the same `out_`, so the commands substituted in the body are
      // in the list too.
      Reader nested(raw, out_, budget_, depth_ + nest_ + 1);
      body = nested.here_doc_body();
    }
    // The slot is looked up only now, as the nested reading may have added here-documents and
    // moved the elements.
    out_.here_docs[doc.index] = std::move(body);
  }

  // The reserved word that the next token is, when it is one.
  std::optional<std::string_view> reserved_word() const {
    size_t j = i_;
    while (j < s_.size() && !is_meta(s_[j]) && !std::strchr("'\"\\$`", s_[j])) ++j;
    // A quote, backslash, "$" or backquote anywhere in the word takes its special meaning away:
    // \if is an ordinary command name.
    if (j == i_ || (j < s_.size() && !is_meta(s_[j]))) return std::nullopt;
    std::string_view word = s_.substr(i_, j - i_);
    if (word == "{" || word == "}" || word == "!") return word;
    for (std::string_view r : kReserved)
      if (word == r) return word;
    return std::nullopt;
  }

  void expect_reserved(std::string_view word) {
    skip_blanks();
    if (reserved_word() != word) {
      if (at_end()) throw ShellSyntaxError(fmt::format("the command ends before '{}'", word));
      throw unexpected();
    }
    i_ += word.size();
  }

  // Whether a list ends here: at what `stops` names, or at a terminator that is
  // out of place (an error).
  bool ends_list(const Stops& stops) const {
    // Asked where a command could start or has just ended. In "echo done" the word never gets
    // here, since simple has already taken it as an argument.
    const char c = peek();
    if (c == ')') {
      if (stops.paren) return true;
      throw unexpected();
    }
    if (c == ';' && (peek(1) == ';' || peek(1) == '&')) {
      if (stops.case_item) return true;
      throw unexpected();
    }
    if (auto word = reserved_word()) {
      for (const auto& [name, bit] : kTerminators) {
        if (*word != name) continue;
        if (stops.words & bit) return true;
        throw ShellSyntaxError(fmt::format("unexpected '{}'", name));
      }
    }
    return false;
  }

  void list(const Stops& stops) {
    // Every list inside a construct is read under a Nest, so only the text's own list sees `nest_`
    // at 0.
    const bool outermost = nest_ == 0;
    for (;;) {
      linebreaks();
      if (at_end() || ends_list(stops)) return;
      const size_t before = out_.commands.size();
      and_or(stops);
      skip_blanks_and_comment();
      const char c = peek();
      if (outermost) note_set_first(before, c);
      if ((c == ';' && peek(1) != ';' && peek(1) != '&') || (c == '&' && peek(1) != '&')) {
        ++i_;
      } else if (c == '\n') {
        newline();
      } else if (!at_end() && !ends_list(stops)) {
        throw unexpected();
      }
    }
  }

  // Whether the and-or list just read from command `before` on, ended by `end`,
  // keeps the line's first commands assigning literal values and nothing else.
  void note_set_first(size_t before, char end) {
    if (!leading_) return;
    // A substitution in a value adds commands of its own, and a compound command leaves
    // `last_outermost_` elsewhere; either ends the leading run. So does "&", since the assignments
    // then happen in a child shell and not in the line's own.
    leading_ = out_.commands.size() == before + 1 && last_outermost_ == before && end != '&';
    if (!leading_) return;
    const ShellCommand& cmd = out_.commands[before];
    leading_ = cmd.words.empty() && cmd.redirects.empty();
    std::vector<std::string> names;
    for (const ShellWord& word : cmd.assignments) {
      // The prefix takes in the "=": for "A=1" it is 2, the name is "A" and the tail from 2 is
      // "1".
      const size_t prefix = word.assignment_prefix();
      const std::string name = word.text.substr(0, prefix - 1);
      leading_ = leading_ && word.tail(prefix).is_literal() && is_shell_name(name);
      names.push_back(name);
    }
    // The names go in only when every assignment of the command passed; one value that is not
    // literal keeps out its neighbours as well.
    if (leading_) out_.set_first.insert(out_.set_first.end(), names.begin(), names.end());
  }

  void and_or(const Stops& stops) {
    pipeline(stops);
    for (;;) {
      skip_blanks_and_comment();
      if (!starts("&&") && !starts("||")) return;
      i_ += 2;
      linebreaks();
      pipeline(stops);
    }
  }

  void pipeline(const Stops& stops) {
    bool prefixed = false;
    for (;;) {
      skip_blanks();
      auto word = reserved_word();
      if (word == "time") {
        i_ += 4;
        skip_blanks();
        // "-p" belongs to "time" only as a whole word; in "time -px" it is left for the command.
        if (starts("-p") && (is_meta(peek(2)) || i_ + 2 == s_.size())) i_ += 2;
      } else if (word == "!") {
        ++i_;
      } else {
        break;
      }
      prefixed = true;
    }
    skip_blanks_and_comment();
    // "time" or "!" with nothing after it is a whole pipeline, so no command is demanded here.
    if (prefixed && (at_end() || std::strchr(";&|)\n", peek()))) return;
    std::optional<size_t> before = command(stops);
    for (;;) {
      skip_blanks_and_comment();
      if (peek() != '|' || peek(1) == '|') return;
      // "|&" also pipes the error output, which makes no difference to who reads from whom.
      i_ += peek(1) == '&' ? 2 : 1;
      linebreaks();
      const size_t first = out_.commands.size();
      const std::optional<size_t> element = command(stops);
      // What the element runs reads the pipe: the simple command itself, and the
      // commands inside a compound one or inside the simple one's expansions.
      if (element) {
        out_.commands[*element].input = ShellCommand::Input::Pipe;
        out_.commands[*element].piped_from = before;
      }
      inherit_input(first);
      // In "a | b | c", b is piped from a and c from b. After a compound element `before` is
      // empty, so the next command is marked as reading a pipe without a single command as its
      // source.
      before = element;
    }
  }

  // The index of the simple command read, nothing for a compound one.
  std::optional<size_t> command(const Stops& stops) {
    Nest nest(*this);
    skip_blanks();
    const size_t first = out_.commands.size();
    // Arithmetic is tried first. When it fails, the cursor is back at the first "(" and the branch
    // below reads a subshell.
    if (starts("((") && arithmetic_at(2)) {
      redirects_after(first);
      return std::nullopt;
    }
    if (peek() == '(') {
      ++i_;
      list(Stops{0, true, false});
      if (peek() != ')') throw unexpected();
      ++i_;
      redirects_after(first);
      return std::nullopt;
    }
    const auto word = reserved_word();
    if (!word) return simple(stops);
    if (*word == "{") {
      ++i_;
      list(Stops{kCloseBrace});
      expect_reserved("}");
    } else if (*word == "if") {
      if_clause();
    } else if (*word == "while" || *word == "until") {
      i_ += word->size();
      list(Stops{kDo});
      expect_reserved("do");
      list(Stops{kDone});
      expect_reserved("done");
    } else if (*word == "for" || *word == "select") {
      i_ += word->size();
      for_clause();
    } else if (*word == "case") {
      case_clause();
    } else if (*word == "function") {
      i_ += word->size();
      skip_blanks();
      word_here();
      function_body(stops);
      // The body was read by a call of command, which took the redirections after it, so none are
      // left here.
      return std::nullopt;
    } else if (*word == "[[") {
      i_ += 2;
      conditional();
    } else if (*word == "coproc") {
      i_ += word->size();
      skip_blanks();
      skip_coproc_name();
      command(stops);
      // What the line writes to the coprocess is its input.
      inherit_input(first);
      return std::nullopt;
    } else {
      // A closing word here has nothing to close. Other reserved words that get this far, such as
      // "in", are ordinary command names in this place.
      for (const auto& [name, bit] : kTerminators)
        if (*word == name) throw ShellSyntaxError(fmt::format("unexpected '{}'", name));
      return simple(stops);
    }
    redirects_after(first);
    return std::nullopt;
  }

  void if_clause() {
    i_ += 2;
    list(Stops{kThen});
    expect_reserved("then");
    list(Stops{kElif | kElse | kFi});
    for (;;) {
      // The list before stopped at one of its three words or at the end of the text; in the latter
      // case expect_reserved raises the error.
      skip_blanks();
      const auto word = reserved_word();
      if (word == "elif") {
        i_ += 4;
        list(Stops{kThen});
        expect_reserved("then");
        list(Stops{kElif | kElse | kFi});
      } else if (word == "else") {
        i_ += 4;
        list(Stops{kFi});
        expect_reserved("fi");
        return;
      } else {
        expect_reserved("fi");
        return;
      }
    }
  }

  void for_clause() {
    skip_blanks();
    if (starts("((")) {
      i_ += 2;
      // This form has no words to loop over and leaves no entry in `out_.loops`.
      if (!arithmetic()) throw ShellSyntaxError("unterminated '((' of a for loop");
    } else {
      ShellLoop loop;
      loop.variable = word_here().text;
      linebreaks();
      // `over_words` tells "for x", which runs over the positional parameters, from "for x in"
      // with an empty list: both leave `words` empty.
      if (reserved_word() == "in") {
        i_ += 2;
        loop.over_words = true;
        for (;;) {
          skip_blanks_and_comment();
          if (at_end() || peek() == '\n' || peek() == ';') break;
          loop.words.push_back(word_here());
        }
      }
      out_.loops.push_back(std::move(loop));
    }
    skip_blanks_and_comment();
    if (peek() == ';') ++i_;
    linebreaks();
    // bash also takes a body in braces in place of "do" and "done".
    if (reserved_word() == "{") {
      ++i_;
      list(Stops{kCloseBrace});
      expect_reserved("}");
    } else {
      expect_reserved("do");
      list(Stops{kDone});
      expect_reserved("done");
    }
  }

  void case_clause() {
    i_ += 4;
    skip_blanks();
    word_here();
    linebreaks();
    expect_reserved("in");
    for (;;) {
      linebreaks();
      // Tested before each item, so this ends an empty "case" as well as one whose last item has
      // no ";;".
      if (reserved_word() == "esac") {
        i_ += 4;
        return;
      }
      if (at_end()) throw ShellSyntaxError("the command ends before 'esac'");
      if (peek() == '(') ++i_;
      // Patterns up to the ")": "a|b)" takes two rounds. Their text is dropped, but commands
      // substituted in them stay in the list.
      for (;;) {
        skip_blanks();
        word_here();
        skip_blanks();
        if (peek() == '|') {
          ++i_;
        } else if (peek() == ')') {
          ++i_;
          break;
        } else {
          throw unexpected();
        }
      }
      list(Stops{kEsac, false, true});
      // The longest operator comes first, since ";;" is the start of ";;&". When none stands here
      // the list stopped at "esac", which the next round takes.
      if (starts(";;&")) i_ += 3;
      else if (starts(";;") || starts(";&")) i_ += 2;
    }
  }

  // After "function NAME" or "NAME": "()" when written, then the body, whose
  // input is that of each call.
  void function_body(const Stops& stops) {
    skip_blanks();
    if (peek() == '(') {
      ++i_;
      skip_blanks();
      if (peek() != ')') throw unexpected();
      ++i_;
    }
    linebreaks();
    const size_t first = out_.commands.size();
    command(stops);
    inherit_input(first);
  }

  // The word after "coproc" is a name only if a "(" or "{" follows it, as in "coproc NAME { cat;
  // }". In "coproc cat file" the cursor stays put and "cat" is read as the command.
  void skip_coproc_name() {
    size_t j = i_;
    while (j < s_.size() && is_shell_name_char(s_[j])) ++j;
    size_t k = j;
    while (k < s_.size() && is_blank(s_[k])) ++k;
    if (j == i_ || k == j || k >= s_.size()) return;
    if (s_[k] == '(' || (s_[k] == '{' && (k + 1 == s_.size() || is_meta(s_[k + 1])))) i_ = k;
  }

  // Inside "[[ ]]": words, with "&&", "||", "!", "(", ")", "<" and ">" as operators
  // and the word after "=~" a regular expression.
  void conditional() {
    for (;;) {
      skip_blanks();
      if (peek() == '\n') {
        newline();
        continue;
      }
      if (at_end()) throw ShellSyntaxError("the command ends before ']]'");
      if (starts("]]") && (i_ + 2 == s_.size() || is_meta(peek(2)))) {
        i_ += 2;
        return;
      }
      if (starts("&&") || starts("||")) {
        i_ += 2;
        continue;
      }
      // "<(" and ">(" are left to read_word, as they start a process substitution and not a
      // comparison.
      if (std::strchr("()<>", peek()) && !(std::strchr("<>", peek()) && peek(1) == '(')) {
        ++i_;
        continue;
      }
      // The operands are not kept; they are read for the commands substituted in them.
      const ShellWord word = word_here();
      if (word.is_plain() && word.text == "=~") {
        skip_blanks();
        read_word(WordMode::Regex);
      }
    }
  }

  // Whether an arithmetic expression starts `skip` characters on, read when it
  // does. A text that only looks like one is read again as what it is; a place
  // once found not to start one is not tried again, so nested look-alikes cost
  // one reading each.
  bool arithmetic_at(size_t skip) {
    if (not_arithmetic_.contains(i_)) return false;
    const Mark m = mark();
    i_ += skip;
    if (arithmetic()) return true;
    // In "((a); b)" the first ")" is followed by ";", so this was no arithmetic: the cursor goes
    // back three characters, and what was recorded on the way is cut off.
    restore(m);
    not_arithmetic_.insert(m.pos);
    return false;
  }

  // After "((": an arithmetic expression up to the matching "))". False when the
  // parentheses close otherwise: the text is then a subshell.
  bool arithmetic() {
    Nest nest(*this);
    // Only collects characters nobody needs. Reading them properly still matters: it skips
    // parentheses inside quotes and records the commands of substitutions.
    ShellWord ignored;
    int depth = 0;
    while (!at_end()) {
      const char c = peek();
      if (c == '(') {
        ++depth;
        ++i_;
      } else if (c == ')') {
        if (depth == 0) {
          // Inner parentheses are counted off first: in "((1+(2)))" the first ")" closes "(2" and
          // the other two, side by side, end the expression.
          if (peek(1) != ')') return false;
          i_ += 2;
          return true;
        }
        --depth;
        ++i_;
      } else if (c == '$') {
        dollar(ignored, true);
      } else if (c == '`') {
        backquote(ignored, true);
      } else if (c == '"') {
        double_quoted(ignored);
      } else if (c == '\'') {
        single_quoted(ignored);
      } else if (c == '\\') {
        skip_escape();
      } else {
        ++i_;
      }
    }
    return false;
  }

  // The redirections of a compound command begun at command `first`: an input
  // one is the input of every command inside.
  void redirects_after(size_t first) {
    // Holds the redirections while they are looked at and is never added to the command list.
    // Here-documents among them still get their slots and bodies.
    ShellCommand compound;
    for (;;) {
      skip_blanks();
      if (!redirect_start()) break;
      redirect(compound);
    }
    for (const ShellRedirect& r : compound.redirects)
      if (r.op.starts_with('<') || r.fd == 0) inherit_input(first);
  }

  bool redirect_start() const {
    size_t j = i_;
    while (j < s_.size() && is_digit(s_[j])) ++j;
    // Digits are a descriptor only when the operator follows directly: "2>x" redirects descriptor
    // 2, while in "2 >x" the "2" is a word.
    if (j > i_) return j < s_.size() && (s_[j] == '<' || s_[j] == '>') && !(j + 1 < s_.size() && s_[j + 1] == '(');
    if (peek() == '{') {
      j = i_ + 1;
      while (j < s_.size() && is_shell_name_char(s_[j])) ++j;
      return j > i_ + 1 && j + 1 < s_.size() && s_[j] == '}' && (s_[j + 1] == '<' || s_[j + 1] == '>');
    }
    if (peek() == '<' || peek() == '>') return peek(1) != '(';
    return peek() == '&' && peek(1) == '>';
  }

  // Needs redirect_start to have said yes at this position: that guarantees an operator, and for
  // "{NAME}" the closing brace that the search below relies on.
  void redirect(ShellCommand& cmd) {
    ShellRedirect r;
    if (is_digit(peek())) {
      r.fd = 0;
      while (is_digit(peek())) {
        // The cap of 1048576 keeps a long run of digits from overflowing: the next step gives at
        // most 10485769, which fits an int.
        r.fd = std::min(r.fd * 10 + (peek() - '0'), 1 << 20);
        ++i_;
      }
    } else if (peek() == '{') {
      // With "{NAME}" the shell picks the descriptor when the line runs, so no number can be
      // given.
      r.fd = -2;
      i_ = s_.find('}', i_) + 1;
    }
    // The first match wins, so longer operators stand before their own beginnings: with "<" ahead
    // of "<<<", a here-string would be cut after one character.
    static constexpr std::array<std::string_view, 12> kOps = {"&>>", "&>", "<<<", "<<-", "<<", "<>",
                                                              "<&",  "<",  ">>",  ">&",  ">|", ">"};
    for (std::string_view op : kOps) {
      if (starts(op)) {
        r.op = op;
        break;
      }
    }
    i_ += r.op.size();
    skip_blanks();
    // In "< <(cmd)" the target itself starts with a metacharacter, yet it is a word.
    const bool substitution = (peek() == '<' || peek() == '>') && peek(1) == '(';
    if (at_end() || (is_meta(peek()) && !substitution))
      throw ShellSyntaxError(fmt::format("a '{}' without its target", r.op));
    r.target = word_here();
    if (r.op == "<<" || r.op == "<<-") {
      r.here_doc = out_.here_docs.size();
      out_.here_docs.emplace_back();
      // A delimiter with any quoting in it, as in <<'EOF', makes the body literal; `quoted`
      // carries that to the time the body is read.
      pending_.push_back(PendingHereDoc{r.target.text, r.op == "<<-", r.target.quoted, *r.here_doc});
    }
    cmd.redirects.push_back(std::move(r));
  }

  std::optional<size_t> simple(const Stops& stops) {
    ShellCommand cmd;
    for (;;) {
      skip_blanks_and_comment();
      if (at_end()) break;
      const char c = peek();
      if (c == '\n' || c == ';' || c == '|' || c == ')' || (c == '&' && peek(1) != '>')) break;
      if (c == '(') {
        // "(" after exactly one word, with no assignment or redirection, defines a function;
        // anywhere else among the words it is an error.
        if (cmd.words.size() != 1 || !cmd.assignments.empty() || !cmd.redirects.empty()) throw unexpected();
        function_body(stops);
        // The function's name goes away with `cmd`. The definition adds no command of its own,
        // only those of the body.
        return std::nullopt;
      }
      if (redirect_start()) {
        redirect(cmd);
        continue;
      }
      ShellWord word = word_here();
      // Assignments count only before the first other word: in "A=1 make B=2", "B=2" is an
      // argument of make.
      if (cmd.words.empty() && word.assignment_prefix() > 0) cmd.assignments.push_back(std::move(word));
      else cmd.words.push_back(std::move(word));
    }
    if (cmd.words.empty() && cmd.assignments.empty() && cmd.redirects.empty()) throw unexpected();
    // Added after its words are read, so the commands substituted in them come before it in the
    // list. Callers therefore use the index returned and not the size noted beforehand.
    out_.commands.push_back(std::move(cmd));
    // A simple command of the text's own list, not of a compound command.
    if (nest_ == 1) last_outermost_ = out_.commands.size() - 1;
    return out_.commands.size() - 1;
  }

  // Keeps the quoted literal runs of `word` that hold a command substitution.
  void keep_quoted_code(const ShellWord& word) {
    // In 'a $(b)' the substitution was read as plain characters, so "b" is not in the command
    // list; the run "a $(b)" is kept here as text and not parsed.
    for (size_t i = 0; i < word.text.size();) {
      if (word.origin[i] != ShellWord::Quoted) {
        ++i;
        continue;
      }
      size_t end = i;
      while (end < word.text.size() && word.origin[end] == ShellWord::Quoted) ++end;
      const std::string_view run = std::string_view(word.text).substr(i, end - i);
      if (run.find("$(") != std::string_view::npos || run.find('`') != std::string_view::npos)
        out_.quoted_code.emplace_back(run);
      i = end;
    }
  }

  // A word that must stand here.
  ShellWord word_here() {
    const size_t before = i_;
    ShellWord word = read_word();
    if (i_ == before) throw unexpected();
    return word;
  }

  // Past a backslash and the character it escapes.
  void skip_escape() { i_ = std::min(i_ + 2, s_.size()); }

  ShellWord read_word(WordMode mode = WordMode::Normal) {
    ShellWord word;
    // Only a tilde at the start of the word is taken as an expansion, together with the name after
    // it: "~user/x" gives the expansion "~user" and then the literal "/x".
    if (peek() == '~') {
      const size_t start = i_++;
      while (!at_end() && (is_shell_name_char(peek()) || std::strchr(".-+", peek()))) ++i_;
      word.add_expansion(s_.substr(start, i_ - start), ShellWord::Expanded);
    }
    int parens = 0;
    while (!at_end()) {
      const char c = peek();
      const bool regex_inside = mode == WordMode::Regex && parens > 0;
      if (c == '\n' || is_blank(c)) {
        // Inside the parentheses of a regular expression a blank belongs to the word; a line break
        // ends it even there.
        if (!regex_inside || c == '\n') break;
        word.add(c, ShellWord::Plain);
        ++i_;
      } else if ((c == '<' || c == '>') && peek(1) == '(') {
        process_substitution(word);
      } else if (c == '(' && mode == WordMode::Normal) {
        // "(" goes on with the word only when "NAME=" is all of it so far, as in "a=(x y)". In
        // "f(" the word ends, and simple sees the function definition.
        if (word.text.empty() || word.assignment_prefix() != word.text.size()) break;
        array(word);
      } else if (mode == WordMode::Regex && (c == '(' || (c == ')' && parens > 0) || c == '|')) {
        parens += c == '(' ? 1 : c == ')' ? -1 : 0;
        word.add(c, ShellWord::Plain);
        ++i_;
      } else if (is_meta(c) && !regex_inside) {
        break;
      } else if (c == '\\') {
        // A backslash before a line break joins the lines and adds nothing. One that ends the text
        // stands for itself.
        if (peek(1) != '\n') {
          word.quoted = true;
          if (i_ + 1 < s_.size()) word.add(peek(1), ShellWord::Quoted);
          else word.add('\\', ShellWord::Quoted);
        }
        skip_escape();
      } else if (c == '\'') {
        single_quoted(word);
      } else if (c == '"') {
        double_quoted(word);
      } else if (c == '$') {
        dollar(word, false);
      } else if (c == '`') {
        backquote(word, false);
      } else {
        word.add(c, ShellWord::Plain);
        ++i_;
      }
    }
    keep_quoted_code(word);
    return word;
  }

  // After "NAME=": "(" words ")", a value the line gives only when it runs.
  void array(ShellWord& word) {
    Nest nest(*this);
    ++i_;
    // For "(a b)" this builds "(a b )". The whole is added as an expansion, so the value does not
    // count as literal even when its elements are.
    std::string elements = "(";
    for (;;) {
      linebreaks();
      if (peek() == ')') break;
      if (at_end()) throw ShellSyntaxError("unterminated array");
      elements += word_here().text;
      elements += ' ';
    }
    ++i_;
    elements += ')';
    word.add_expansion(elements, ShellWord::Expanded);
  }

  void single_quoted(ShellWord& word) {
    const size_t close = s_.find('\'', i_ + 1);
    if (close == std::string_view::npos) throw ShellSyntaxError("unterminated single quote");
    // Set apart from the characters, because '' adds none and would leave no sign that the word
    // was quoted.
    word.quoted = true;
    word.add(s_.substr(i_ + 1, close - i_ - 1), ShellWord::Quoted);
    i_ = close + 1;
  }

  void double_quoted(ShellWord& word) {
    word.quoted = true;
    ++i_;
    for (;;) {
      if (at_end()) throw ShellSyntaxError("unterminated double quote");
      const char c = peek();
      if (c == '"') {
        ++i_;
        return;
      }
      if (c == '\\') {
        const char n = peek(1);
        if (n == '\n') {
          i_ += 2;
        } else if (n != '\0' && std::strchr("$`\"\\", n)) {
          word.add(n, ShellWord::Quoted);
          i_ += 2;
        } else {
          // Only the backslash is taken; the next round reads the character after it, so "\n" in
          // double quotes keeps both.
          word.add('\\', ShellWord::Quoted);
          ++i_;
        }
      } else if (c == '$') {
        dollar(word, true);
      } else if (c == '`') {
        backquote(word, true);
      } else {
        word.add(c, ShellWord::Quoted);
        ++i_;
      }
    }
  }

  // At "$": an expansion (kept as written), an ANSI-C or locale string, or a
  // literal "$".
  void dollar(ShellWord& word, bool quoted) {
    Nest nest(*this);
    // Line continuations between "$" and what follows it vanish before the shell
    // reads the expansion: read on from the last of them as if it were the "$".
    while (peek(1) == '\\' && peek(2) == '\n') i_ += 2;
    const char n = peek(1);
    if (!quoted && n == '\'') return ansi_c(word);
    if (!quoted && n == '"') {
      ++i_;
      return double_quoted(word);
    }
    // The shell splits the result of an unquoted expansion into words but not that of a quoted
    // one, and the origin records which it was.
    const ShellWord::Origin from = quoted ? ShellWord::Expanded : ShellWord::Split;
    const size_t start = i_;
    if (n == '(') {
      // "$((" may also open a substitution that starts with a subshell, as in "$((a); b)". When
      // arithmetic fails the cursor is back at the "$", and the text is read as a list.
      if (peek(2) != '(' || !arithmetic_at(3)) {
        i_ += 2;
        list(Stops{0, true, false});
        if (peek() != ')') throw ShellSyntaxError("unterminated command substitution");
        ++i_;
      }
    } else if (n == '{') {
      i_ += 2;
      parameter(quoted);
    } else if (is_shell_name_char(n) && !is_digit(n)) {
      ++i_;
      while (is_shell_name_char(peek())) ++i_;
    } else if (is_digit(n) || (n != '\0' && std::strchr("@*#?-$!", n))) {
      // A positional parameter takes one digit here: "$10" is "$1" followed by a literal "0".
      i_ += 2;
    } else {
      word.add('$', quoted ? ShellWord::Quoted : ShellWord::Plain);
      ++i_;
      return;
    }
    // After joined lines `start` is on the last line break and not on the "$", so the sign is
    // written anew and the text taken from one further on.
    word.add_expansion("$" + std::string(s_.substr(start + 1, i_ - start - 1)), from);
  }

  // After "${": up to the matching "}".
  void parameter(bool quoted) {
    // Thrown away: the caller keeps the expansion as written. The pieces are read to find the
    // right "}" past quotes and to record the commands of nested substitutions.
    ShellWord ignored;
    int depth = 0;
    for (;;) {
      if (at_end()) throw ShellSyntaxError("unterminated '${'");
      const char c = peek();
      if (c == '}') {
        ++i_;
        if (depth-- == 0) return;
      } else if (c == '{') {
        ++depth;
        ++i_;
      } else if (c == '\\') {
        skip_escape();
      } else if (c == '\'' && !quoted) {
        // Inside double quotes a single quote is an ordinary character; reading it as an opening
        // one would make "${a:-it's}" unterminated.
        single_quoted(ignored);
      } else if (c == '"') {
        double_quoted(ignored);
      } else if (c == '$') {
        dollar(ignored, true);
      } else if (c == '`') {
        backquote(ignored, true);
      } else {
        ++i_;
      }
    }
  }

  void backquote(ShellWord& word, bool quoted) {
    const size_t start = i_;
    std::string inner;
    ++i_;
    for (;;) {
      if (at_end()) throw ShellSyntaxError("unterminated backquote");
      const char c = peek();
      if (c == '`') {
        ++i_;
        break;
      }
      const char n = peek(1);
      // One level of backslashes comes off before the inner text is read, so an escaped backquote
      // becomes the start of a nested substitution for the next reader. An escaped double quote
      // loses its backslash only inside double quotes.
      if (c == '\\' && n != '\0' && (std::strchr("$`\\", n) || (quoted && n == '"'))) {
        inner.push_back(n);
        i_ += 2;
      } else {
        inner.push_back(c);
        ++i_;
      }
    }
    // The inner text must be a complete script by itself: a construct opened in it cannot be
    // closed after the backquote.
    Reader nested(inner, out_, budget_, depth_ + nest_ + 1);
    nested.script();
    // The word keeps the text as written, with the backslashes that `inner` has lost.
    word.add_expansion(s_.substr(start, i_ - start), quoted ? ShellWord::Expanded : ShellWord::Split);
  }

  // What ">(...)" runs reads what the command writes to it.
  void process_substitution(ShellWord& word) {
    Nest nest(*this);
    const size_t start = i_;
    const size_t first = out_.commands.size();
    i_ += 2;
    list(Stops{0, true, false});
    if (peek() != ')') throw ShellSyntaxError("unterminated process substitution");
    ++i_;
    if (s_[start] == '>') inherit_input(first);
    word.add_expansion(s_.substr(start, i_ - start), ShellWord::Expanded);
  }

  // After "$'": backslash escapes decoded; a NUL ends the value.
  void ansi_c(ShellWord& word) {
    word.quoted = true;
    i_ += 2;
    bool ended = false;
    // After a NUL the rest is still read up to the closing quote but no longer added: $'ab\0cd'
    // gives "ab".
    auto put = [&](std::string_view bytes) {
      if (bytes.find('\0') != std::string_view::npos) {
        bytes = bytes.substr(0, bytes.find('\0'));
        if (!ended) word.add(bytes, ShellWord::Quoted);
        ended = true;
      } else if (!ended) {
        word.add(bytes, ShellWord::Quoted);
      }
    };
    for (;;) {
      if (at_end()) throw ShellSyntaxError("unterminated $'");
      const char c = peek();
      if (c == '\'') {
        ++i_;
        return;
      }
      if (c != '\\') {
        put(std::string_view(&s_[i_], 1));
        ++i_;
        continue;
      }
      const char n = peek(1);
      // Moves past the backslash and `n` at once; the escapes that take more characters read on
      // from the cursor.
      skip_escape();
      std::string out;
      switch (n) {
        case 'a': out = "\a"; break;
        case 'b': out = "\b"; break;
        case 'e':
        case 'E': out = "\x1b"; break;
        case 'f': out = "\f"; break;
        case 'n': out = "\n"; break;
        case 'r': out = "\r"; break;
        case 't': out = "\t"; break;
        case 'v': out = "\v"; break;
        case '\\':
        case '\'':
        case '"':
        case '?': out = std::string(1, n); break;
        case 'c':
          // Keeps the low five bits of the next character: "A" is 0x41, so \cA gives 1. A result
          // of 0 ends the value like any other NUL.
          out = std::string(1, static_cast<char>(peek() & 0x1f));
          if (!at_end()) ++i_;
          break;
        case 'x':
        case 'u':
        case 'U': {
          // The most digits each escape takes. Fewer are fine: \x4 followed by "g" is the byte 4
          // and then "g". Eight hexadecimal digits just fit the 32 bits of `value`.
          const size_t max = n == 'x' ? 2 : n == 'u' ? 4 : 8;
          uint32_t value = 0;
          size_t digits = 0;
          while (digits < max && hex_value(peek()) >= 0) {
            value = value * 16 + static_cast<uint32_t>(hex_value(peek()));
            ++i_;
            ++digits;
          }
          // Without digits the backslash and the letter stay as they are. \x gives one raw byte,
          // the other two a code point in UTF-8, with U+FFFD in place of a value beyond the
          // Unicode range.
          if (digits == 0) out = std::string("\\") + n;
          else if (n == 'x') out = std::string(1, static_cast<char>(value));
          else utf8::append_code_point(out, value > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(value));
          break;
        }
        default:
          if (n >= '0' && n <= '7') {
            unsigned value = static_cast<unsigned>(n - '0');
            // `n` is the first of up to three octal digits: \101 is 64 + 1 = 65, the letter "A".
            // \777 would be 511, and the mask below cuts it to 255.
            for (int k = 0; k < 2 && peek() >= '0' && peek() <= '7'; ++k) value = value * 8 + (s_[i_++] - '0');
            out = std::string(1, static_cast<char>(value & 0xff));
          } else {
            out = std::string("\\") + n;
          }
      }
      put(out);
    }
  }
};

}  // namespace

// Adds to what `out` already holds. When it throws, the commands read up to then are still in
// there.
void read_shell_script(std::string_view text, ShellScript& out, ShellReadBudget& budget, int depth) {
  Reader reader(text, out, budget, depth);
  reader.script();
}

// Reads `text` by the rules of an unquoted here-document: the result is one word, and the commands
// of its substitutions are added to `out`.
ShellWord read_shell_text(std::string_view text, ShellScript& out, ShellReadBudget& budget, int depth) {
  Reader reader(text, out, budget, depth);
  return reader.here_doc_body();
}

}  // namespace uruz
