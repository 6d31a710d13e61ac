// Turns shell-style wildcard text into RE2 syntax. Shared by the name globs of the
// grep filter, the path globs of the glob tool and the rules of ignore files, which
// differ only in the options below. Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace uruz::tools::walk {

struct GlobDialect {
  // "{a,b}" gives alternatives (not nested); otherwise braces are plain characters.
  bool braces = false;
  // A backslash makes the next character plain; otherwise it is a plain character.
  bool backslash_escapes = false;
  // "[^...]" negates a set as "[!...]" does.
  bool caret_negates = false;
};

struct GlobSyntaxError {
  size_t position = 0;  // byte offset in the glob text
  std::string message;

  // "<message> near position <position>".
  std::string text() const;
};

// Appends the RE2 form of `glob` to `out`. "*" stands for any run of characters and
// "?" for one character, neither matching "/"; a set never matches "/" either. "**"
// is treated like "*": callers that give it a meaning of its own split it off first.
std::optional<GlobSyntaxError> translate_glob(std::string_view glob, const GlobDialect& dialect, std::string& out);

// The plain text `glob` stands for when it has no wildcard, set or alternative
// (escapes removed); nullopt otherwise.
std::optional<std::string> glob_literal(std::string_view glob, const GlobDialect& dialect);

// Appends `text` to `out` so that RE2 reads it as plain characters.
void append_regex_literal(std::string_view text, std::string& out);

}  // namespace uruz::tools::walk
