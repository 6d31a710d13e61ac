/*
 * Compiles the lines of an ignore file into rules and tests paths against them. Loading reads the
 * text and hands it to the parser, which feeds each line to add_line; that strips the markers and
 * picks the simplest form that can express the pattern, so a regular expression is built only when
 * string comparison will not do. Rules are stored in file order, and matching depends on that
 * order.
 */
#include "tools/walk/ignore_rules.hpp"

#include <fcntl.h>

#include <re2/re2.h>

#include "tools/walk/glob_syntax.hpp"
#include "tools/workspace_file.hpp"

namespace uruz::tools::walk {
namespace {

constexpr GlobDialect kIgnoreDialect{.braces = false, .backslash_escapes = true, .caret_negates = true};

// Drops empty segments, so "a//b" splits like "a/b" and a pattern of slashes alone yields nothing.
// The views point into `pattern`, which must outlive them.
std::vector<std::string_view> split_segments(std::string_view pattern) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  while (true) {
    size_t slash = pattern.find('/', start);
    std::string_view segment = pattern.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!segment.empty()) segments.push_back(segment);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

std::string_view base_name(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Defined here because the header only forward-declares RE2, and destroying a rule's unique_ptr
// needs the complete type.
IgnoreRules::~IgnoreRules() = default;

std::shared_ptr<const IgnoreRules> IgnoreRules::parse(std::string_view text) {
  auto rules = std::make_shared<IgnoreRules>();
  size_t start = 0;
  // With "<=", text ending in a newline gives one last empty line, which add_line rejects.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    rules->add_line(text.substr(start, end - start));
    start = end + 1;
  }
  return rules;
}

std::shared_ptr<const IgnoreRules> IgnoreRules::load(const std::string& path) {
  auto text = read_regular_file(AT_FDCWD, path, true);
  if (!text) return nullptr;
  auto rules = parse(*text);
  return rules->empty() ? nullptr : rules;
}

bool IgnoreRules::add_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line.front() == '#') return false;
  // Trailing blanks are dropped unless the last one is escaped.
  while (!line.empty() && line.back() == ' ') {
    size_t backslashes = 0;
    for (size_t k = line.size() - 1; k > 0 && line[k - 1] == '\\'; --k) ++backslashes;
    if (backslashes % 2 == 1) break;
    line.remove_suffix(1);
  }
  Rule rule;
  if (!line.empty() && line.front() == '!') {
    rule.negated = true;
    line.remove_prefix(1);
  }
  if (!line.empty() && line.back() == '/') {
    rule.dir_only = true;
    while (!line.empty() && line.back() == '/') line.remove_suffix(1);
  }
  // Tested after trailing slashes go but before leading ones do: "build/" stays unanchored, while
  // "/build" is anchored.
  bool anchored = line.find('/') != std::string_view::npos;
  while (!line.empty() && line.front() == '/') line.remove_prefix(1);
  const auto segments = split_segments(line);
  if (segments.empty()) return false;

  bool all_literal = true;
  for (auto segment : segments) all_literal = all_literal && segment != "**" && glob_literal(segment, kIgnoreDialect);
  // An unanchored pattern has no inner slash, so segments[0] is the whole of it here and in the
  // next branch.
  if (!anchored && all_literal) {
    rule.kind = Kind::Name;
    rule.literal = *glob_literal(segments[0], kIgnoreDialect);
  } else if (!anchored && segments[0].size() > 1 && segments[0][0] == '*' && segments[0][1] != '*' &&
             glob_literal(segments[0].substr(1), kIgnoreDialect)) {
    rule.kind = Kind::NameSuffix;
    rule.literal = *glob_literal(segments[0].substr(1), kIgnoreDialect);
  } else if (anchored && all_literal) {
    rule.kind = Kind::Path;
    for (size_t k = 0; k < segments.size(); ++k) {
      if (k) rule.literal += '/';
      rule.literal += *glob_literal(segments[k], kIgnoreDialect);
    }
  } else {
    std::string regex = "(?s)";
    if (!anchored) regex += "(?:.*/)?";
    for (size_t k = 0; k < segments.size(); ++k) {
      const bool last = k + 1 == segments.size();
      if (segments[k] == "**") {
        regex += last ? ".*" : "(?:.*/)?";
        continue;
      }
      // A true result means the segment did not translate, and the whole line is dropped.
      if (translate_glob(segments[k], kIgnoreDialect, regex)) return false;
      if (!last) regex += '/';
    }
    RE2::Options options;
    options.set_log_errors(false);
    rule.regex = std::make_unique<re2::RE2>(regex, options);
    if (!rule.regex->ok()) return false;
    rule.kind = Kind::Regex;
  }
  rules_.push_back(std::move(rule));
  return true;
}

IgnoreMatch IgnoreRules::match(std::string_view path, bool is_dir) const {
  const std::string_view name = base_name(path);
  // Runs backwards so the first hit is the last matching rule: after "*.log" and "!keep.log",
  // "keep.log" is whitelisted.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    const Rule& rule = *it;
    if (rule.dir_only && !is_dir) continue;
    bool hit = false;
    switch (rule.kind) {
      case Kind::Name: hit = name == rule.literal; break;
      case Kind::NameSuffix: hit = name.ends_with(rule.literal); break;
      case Kind::Path: hit = path == rule.literal; break;
      // FullMatch anchors both ends, so the built expression carries no "^" or "$".
      case Kind::Regex: hit = re2::RE2::FullMatch(re2::StringPiece(path.data(), path.size()), *rule.regex); break;
    }
    if (hit) return rule.negated ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
  }
  return IgnoreMatch::None;
}

}  // namespace uruz::tools::walk
