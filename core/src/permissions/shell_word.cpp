/*
 * Builds shell words and answers what is certain about them before the line runs. text and origin
 * run in parallel, one origin per character, and expansions marks the ranges of text that are
 * still as written, so whatever changes the text has to keep all three in step. The tests combine
 * them: a character has its special meaning as glob, brace or assignment when its origin is Plain,
 * and its value is known when it is Plain or Quoted.
 */
#include "permissions/shell_word.hpp"

#include <algorithm>

namespace uruz {
namespace {

bool is_name_start(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A glob among the unquoted characters of `word` from `start` on.
bool has_glob(const ShellWord& word, size_t start) {
  // A "]" counts after an unquoted "[" has been seen, so "[ab]" is a glob while a lone "[" or "]"
  // is not.
  bool bracket = false;
  for (size_t i = start; i < word.text.size(); ++i) {
    if (word.origin[i] != ShellWord::Plain) continue;
    const char c = word.text[i];
    if (c == '*' || c == '?') return true;
    if (c == '[') bracket = true;
    else if (c == ']' && bracket) return true;
  }
  return false;
}

}  // namespace

void ShellWord::add(char c, Origin from) {
  text.push_back(c);
  origin.push_back(from);
}

void ShellWord::add(std::string_view s, Origin from) {
  text.append(s);
  origin.append(s.size(), from);
}

void ShellWord::add_expansion(std::string_view as_written, Origin from) {
  // Must come before the text is added, because the current length is where the expansion starts.
  expansions.push_back(Expansion{text.size(), as_written.size()});
  add(as_written, from);
}

void ShellWord::append(const ShellWord& other) {
  // Shifts the other word's expansions by the length before joining, so this has to run before
  // text grows.
  for (const Expansion& e : other.expansions) expansions.push_back(Expansion{text.size() + e.start, e.size});
  text += other.text;
  origin += other.origin;
  quoted = quoted || other.quoted;
}

void ShellWord::mark_from(size_t start, Origin from) {
  for (size_t i = start; i < origin.size(); ++i) origin[i] = from;
}

// start may be at most the length of text, or substr throws. An expansion that begins before start
// is left out of the list, though its remaining characters keep their origins. written and
// split_rest are not carried over.
ShellWord ShellWord::tail(size_t start) const {
  ShellWord out;
  out.text = text.substr(start);
  out.origin = origin.substr(start);
  out.quoted = quoted;
  for (const Expansion& e : expansions)
    if (e.start >= start) out.expansions.push_back(Expansion{e.start - start, e.size});
  return out;
}

// An empty word passes, here and in is_literal, as it has no character to fail the test.
bool ShellWord::is_plain() const {
  return std::all_of(origin.begin(), origin.end(), [](char o) { return o == Plain; });
}

bool ShellWord::is_literal() const {
  return std::all_of(origin.begin(), origin.end(), [](char o) { return o == Plain || o == Quoted; });
}

bool ShellWord::splits() const { return origin.find(Split) != std::string::npos; }

bool ShellWord::has_unknown_text() const {
  size_t next = 0;
  // Walks text and expansions together. "$x" alone gives false, but a "{}" whose origins were set
  // to Split without an expansion being recorded gives true.
  for (size_t i = 0; i < text.size(); ++i) {
    while (next < expansions.size() && expansions[next].start + expansions[next].size <= i) ++next;
    const bool inside = next < expansions.size() && expansions[next].start <= i;
    if (!inside && origin[i] != Plain && origin[i] != Quoted) return true;
  }
  return false;
}

bool ShellWord::has_pattern() const { return has_glob(*this, 0) || has_brace_expansion(); }

// An unquoted "{" whose matching unquoted "}" encloses an unquoted "," or ".." at
// its own level.
bool ShellWord::has_brace_expansion() const {
  const std::string& t = text;
  for (size_t open = 0; open < t.size(); ++open) {
    if (t[open] != '{' || origin[open] != Plain) continue;
    // Counts nesting from this brace, so a comma at a deeper level does not count for it. In
    // "{a{b,c}}" the outer brace finds no list of its own, and the later start at the inner one
    // does.
    int depth = 0;
    bool list = false;
    for (size_t i = open; i < t.size(); ++i) {
      if (origin[i] != Plain) continue;
      if (t[i] == '{') ++depth;
      else if (t[i] == '}' && --depth == 0) {
        if (list) return true;
        break;
      } else if (depth == 1 &&
                 (t[i] == ',' || (t[i] == '.' && i + 1 < t.size() && t[i + 1] == '.' && origin[i + 1] == Plain)))
        list = true;
    }
  }
  return false;
}

size_t ShellWord::assignment_prefix() const {
  // Name and operator must be unquoted, as the shell takes a quoted "x=1" for a command. "x+=1"
  // gives 3 and "a[0]=v" gives 5, the place where the value begins.
  if (text.empty() || !is_name_start(text[0]) || origin[0] != Plain) return 0;
  size_t i = 1;
  while (i < text.size() && is_shell_name_char(text[i]) && origin[i] == Plain) ++i;
  if (i < text.size() && text[i] == '[' && origin[i] == Plain) {
    const size_t close = text.find(']', i);
    if (close == std::string::npos) return 0;
    i = close + 1;
  }
  if (i < text.size() && text[i] == '+' && origin[i] == Plain) ++i;
  if (i < text.size() && text[i] == '=' && origin[i] == Plain) return i + 1;
  return 0;
}

std::optional<std::string> ShellWord::program_name() const {
  if (text.empty() || has_brace_expansion()) return std::nullopt;
  size_t start = 0;
  // A "/" inside an expansion is passed over, since its text is not its value. "$HOME/bin/ls"
  // gives ls; "/bin/" and "/bin/l$x" give nothing.
  for (size_t i = text.size(); i-- > 0;) {
    if (text[i] == '/' && (origin[i] == Plain || origin[i] == Quoted)) {
      start = i + 1;
      break;
    }
  }
  if (start == text.size() || has_glob(*this, start)) return std::nullopt;
  for (size_t i = start; i < text.size(); ++i)
    if (origin[i] != Plain && origin[i] != Quoted) return std::nullopt;
  return text.substr(start);
}

bool is_shell_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

bool is_shell_name(std::string_view name) {
  return !name.empty() && is_name_start(name[0]) && std::all_of(name.begin(), name.end(), is_shell_name_char);
}

}  // namespace uruz
