#include "permissions/shell_word.hpp"

#include <algorithm>

namespace uruz {
namespace {

bool is_name_start(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A brace expansion: an unquoted "{" whose matching unquoted "}" encloses an
// unquoted "," or ".." at its own level.
bool has_brace_expansion(const ShellWord& word) {
  const std::string& t = word.text;
  for (size_t open = 0; open < t.size(); ++open) {
    if (t[open] != '{' || word.origin[open] != ShellWord::Plain) continue;
    int depth = 0;
    bool list = false;
    for (size_t i = open; i < t.size(); ++i) {
      if (word.origin[i] != ShellWord::Plain) continue;
      if (t[i] == '{') ++depth;
      else if (t[i] == '}' && --depth == 0) {
        if (list) return true;
        break;
      } else if (depth == 1 && (t[i] == ',' || (t[i] == '.' && i + 1 < t.size() && t[i + 1] == '.' &&
                                                word.origin[i + 1] == ShellWord::Plain)))
        list = true;
    }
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

void ShellWord::mark_from(size_t start, Origin from) {
  for (size_t i = start; i < origin.size(); ++i) origin[i] = from;
}

bool ShellWord::is_plain() const {
  return std::all_of(origin.begin(), origin.end(), [](char o) { return o == Plain; });
}

bool ShellWord::is_literal() const {
  return std::all_of(origin.begin(), origin.end(), [](char o) { return o == Plain || o == Quoted; });
}

bool ShellWord::splits() const { return origin.find(Split) != std::string::npos; }

bool ShellWord::has_pattern() const {
  bool bracket = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (origin[i] != Plain) continue;
    const char c = text[i];
    if (c == '*' || c == '?') return true;
    if (c == '[') bracket = true;
    else if (c == ']' && bracket) return true;
  }
  return has_brace_expansion(*this);
}

size_t ShellWord::assignment_prefix() const {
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
  if (text.empty() || splits() || has_pattern()) return std::nullopt;
  size_t start = 0;
  for (size_t i = text.size(); i-- > 0;) {
    if (text[i] == '/' && origin[i] != Expanded) {
      start = i + 1;
      break;
    }
  }
  if (origin.find(Expanded, start) != std::string::npos || start == text.size()) return std::nullopt;
  return text.substr(start);
}

bool is_shell_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

}  // namespace uruz
