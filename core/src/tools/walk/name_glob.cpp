/*
 * Reduces a glob to the cheapest test that decides it, then matches whole names by that test.
 * compile() tries the plain shapes first and falls back to an RE2 expression; each return sets
 * kind_ along with the field that kind reads in matches(), literal_ or regex_, while Anything
 * needs neither.
 */
#include "tools/walk/name_glob.hpp"

#include <re2/re2.h>

namespace uruz::tools::walk {

std::variant<NameGlob, GlobSyntaxError> NameGlob::compile(std::string_view glob, const GlobDialect& dialect) {
  NameGlob result;
  // The common shapes "name", "*.ext", "prefix*" and "*" are plain string tests.
  if (auto literal = glob_literal(glob, dialect)) {
    result.kind_ = Kind::Exact;
    result.literal_ = std::move(*literal);
    return result;
  }
  if (glob == "*") {
    result.kind_ = Kind::Anything;
    return result;
  }
  if (glob.size() > 1 && glob.front() == '*') {
    if (auto rest = glob_literal(glob.substr(1), dialect); rest && !rest->empty() && glob[1] != '*') {
      result.kind_ = Kind::Suffix;
      result.literal_ = std::move(*rest);
      return result;
    }
  }
  // A star after a backslash may be an escaped, literal one, so such a glob is left to the regex.
  if (glob.size() > 1 && glob.back() == '*' && glob[glob.size() - 2] != '*' &&
      !(dialect.backslash_escapes && glob[glob.size() - 2] == '\\')) {
    if (auto rest = glob_literal(glob.substr(0, glob.size() - 1), dialect)) {
      result.kind_ = Kind::Prefix;
      result.literal_ = std::move(*rest);
      return result;
    }
  }
  // With (?s) a dot in the expression matches a newline too, which a file name may contain.
  std::string regex = "(?s)";
  if (auto error = translate_glob(glob, dialect, regex)) return *error;
  RE2::Options options;
  options.set_log_errors(false);
  auto compiled = std::make_shared<const re2::RE2>(regex, options);
  if (!compiled->ok()) return GlobSyntaxError{0, compiled->error()};
  result.kind_ = Kind::Regex;
  result.regex_ = std::move(compiled);
  return result;
}

bool NameGlob::matches(std::string_view name) const {
  // A name never holds "/", and no wildcard matches it.
  switch (kind_) {
    case Kind::Exact: return name == literal_;
    case Kind::Prefix: return name.starts_with(literal_) && name.find('/', literal_.size()) == std::string_view::npos;
    case Kind::Suffix:
      // The starred part may be empty but holds no "/": "*.cpp" takes ".cpp" and "b.cpp", but not
      // "a/b.cpp", where "a/b" is left before the suffix.
      return name.ends_with(literal_) &&
             name.substr(0, name.size() - literal_.size()).find('/') == std::string_view::npos;
    case Kind::Anything: return name.find('/') == std::string_view::npos;
    case Kind::Regex: return re2::RE2::FullMatch(re2::StringPiece(name.data(), name.size()), *regex_);
  }
  return false;
}

}  // namespace uruz::tools::walk
