/*
 * Compiles the detectors once, in the constructor, and then runs them over text in two independent
 * ways. taint_input records a hash of each match in the shared set, while sanitize_output replaces
 * matches using the rewrite strings prepared in maskings_. After construction patterns_ and
 * maskings_ are only read, which is why matching needs no lock; the taint set is the one part that
 * changes, through its write lock.
 */
#include "security/default_provider.hpp"

#include <stdexcept>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <re2/re2.h>

#include "log.hpp"
#include "security/growing_pattern.hpp"

namespace uruz {
namespace {

std::shared_ptr<const re2::RE2> compile(std::string_view pattern) {
  RE2::Options options;
  // RE2 does not throw on a bad pattern but keeps the error in the object. Its own logging is off
  // because callers check valid() and report the failure themselves.
  options.set_log_errors(false);
  return std::make_shared<const re2::RE2>(pattern, options);
}

// The expression that finds, in a text so far, the first place from which a match
// of `regex` may still grow; null when that cannot be told.
std::shared_ptr<const re2::RE2> growing_at_end(const re2::RE2& regex) {
  auto growing = growing_pattern(regex.pattern());
  if (!growing) return nullptr;
  // The group keeps a top-level alternation together: without it, a|b would become a|b\z and only
  // the last branch would be tied to the end of the text.
  auto out = compile("(?:" + *growing + ")\\z");
  return out->ok() ? out : nullptr;
}

std::vector<SensitivePattern> builtin_patterns() {
  std::vector<SensitivePattern> out;
  out.push_back(SensitivePattern::builtin("ssn", R"(\b\d{3}-\d{2}-\d{4}\b)", "REDACTED:SSN"));
  out.push_back(
      SensitivePattern::builtin("email", R"(\b[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}\b)", "REDACTED:EMAIL"));
  out.push_back(SensitivePattern::builtin("phone", R"((?:\+\d{1,3}[-.\s]?)?\(?\d{3}\)?[-.\s]?\d{3}[-.\s]?\d{4}\b)",
                                          "REDACTED:PHONE"));
  out.push_back(SensitivePattern::builtin("api_key", R"(\b(?:sk|pk)[-_][a-zA-Z0-9]{20,}\b)", "REDACTED:API_KEY"));
  out.push_back(
      SensitivePattern::builtin("credit_card", R"(\b\d{4}[-\s]?\d{4}[-\s]?\d{4}[-\s]?\d{4}\b)", "REDACTED:CC"));
  out.push_back(SensitivePattern::builtin("aws_key", R"(\bAKIA[0-9A-Z]{16}\b)", "REDACTED:AWS_KEY"));
  out.push_back(
      SensitivePattern::builtin("github_token", R"(\bgh[pousr]_[a-zA-Z0-9]{36,}\b)", "REDACTED:GITHUB_TOKEN"));
  out.push_back(
      SensitivePattern::builtin("jwt", R"(\beyJ[a-zA-Z0-9_-]+\.eyJ[a-zA-Z0-9_-]+\.[a-zA-Z0-9_-]+\b)", "REDACTED:JWT"));
  return out;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The group reference `ref` (a number or a group name) in rewrite form; a group the
// expression does not have is empty.
std::string group_reference(const re2::RE2& re, const std::string& ref) {
  int index = -1;
  if (ref.find_first_not_of("0123456789") == std::string::npos) {
    // Longer numbers become -1 before conversion, so a long run of digits cannot overflow int.
    index = ref.size() <= 3 ? std::stoi(ref) : -1;
  } else {
    const auto& names = re.NamedCapturingGroups();
    auto it = names.find(ref);
    if (it != names.end()) index = it->second;
  }
  // RE2 rewrite strings know only \0 to \9, so a higher group yields nothing even if it exists.
  // With two groups, "2" gives \2 and "3" gives an empty string.
  if (index < 0 || index > re.NumberOfCapturingGroups() || index > 9) return {};
  return fmt::format("\\{}", index);
}

// "[label]" in the rewrite form of the expression library: "$" references become
// "\N", "$$" a dollar sign, and backslashes are doubled so they stay literal.
std::string rewrite_for(const re2::RE2& re, const std::string& label) {
  // The brackets are added before scanning, so a "$" at the end of a label is followed by "]" and
  // stays a plain dollar sign. With one group, the label ID:$1 becomes [ID:\1], and $$5 becomes
  // [$5].
  const std::string text = "[" + label + "]";
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      out += "\\\\";
      continue;
    }
    if (c != '$' || i + 1 >= text.size()) {
      out += c;
      continue;
    }
    if (text[i + 1] == '$') {
      out += '$';
      ++i;
      continue;
    }
    if (text[i + 1] == '{') {
      const size_t close = text.find('}', i + 2);
      // An unclosed "${" is not a reference: the dollar sign is copied here and the rest follows
      // as ordinary text.
      if (close == std::string::npos) {
        out += c;
        continue;
      }
      out += group_reference(re, text.substr(i + 2, close - i - 2));
      i = close;
      continue;
    }
    // The name is taken as long as possible, so $1st asks for a group named "1st", not for group 1
    // followed by "st"; that needs ${1}st.
    size_t end = i + 1;
    while (end < text.size() && is_name_char(text[end])) ++end;
    if (end == i + 1) {
      out += c;
      continue;
    }
    out += group_reference(re, text.substr(i + 1, end - i - 1));
    // Stops on the last character of the name because the loop's own increment moves past it.
    i = end - 1;
  }
  return out;
}

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 digest failed");
  std::string out;
  out.reserve(size_t{size} * 2);
  // Two digits per byte keep leading zeros, so the 32-byte digest always gives 64 characters.
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

}  // namespace

SensitivePattern::SensitivePattern(std::string name, std::string_view pattern, std::string label)
    : name(std::move(name)), regex(compile(pattern)), label(std::move(label)) {}

SensitivePattern SensitivePattern::builtin(std::string name, std::string_view pattern, std::string label) {
  SensitivePattern out(std::move(name), pattern, std::move(label));
  if (!out.valid()) throw std::logic_error("Invalid built-in regex pattern");
  return out;
}

const std::string& SensitivePattern::pattern() const { return regex->pattern(); }
bool SensitivePattern::valid() const { return regex->ok(); }
const std::string& SensitivePattern::error() const { return regex->error(); }

DefaultSecurityProvider::DefaultSecurityProvider(DefaultSecurityConfig config)
    : config_(std::move(config)), patterns_(builtin_patterns()), tainted_(std::make_shared<TaintSet>()) {
  for (const auto& custom : config_.custom_patterns) {
    // Compiled afresh from the pattern text, so a custom detector gets the same RE2 options as the
    // built-in ones, whatever its own regex was built with.
    SensitivePattern copy(custom.name, custom.pattern(), custom.label);
    if (!copy.valid()) {
      log::warn("Skipping invalid custom security pattern '{}': {}", copy.name, copy.error());
      continue;
    }
    patterns_.push_back(std::move(copy));
  }
  // With the sanitizer off maskings_ stays empty and sanitize_output returns its input unchanged;
  // taint_input works from patterns_ and is not affected.
  if (!config_.output_sanitizer) return;
  for (const auto& pattern : patterns_)
    maskings_.push_back({pattern.regex, rewrite_for(*pattern.regex, pattern.label), growing_at_end(*pattern.regex)});
}

std::shared_ptr<DefaultSecurityProvider> DefaultSecurityProvider::with_config(DefaultSecurityConfig config) {
  return std::make_shared<DefaultSecurityProvider>(std::move(config));
}

void DefaultSecurityProvider::taint_input(std::string_view text) {
  if (!config_.taint_tracking) return;
  std::vector<std::string> entries;
  for (const auto& pattern : patterns_) {
    const re2::RE2& re = *pattern.regex;
    re2::StringPiece match;
    size_t pos = 0;
    // The search is given the full text and a start offset, not a cut-off tail, so \b still sees
    // the character before pos. Allowing pos to equal the size lets an empty match at the very end
    // count.
    while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
      entries.push_back(fmt::format("{}:{}", pattern.name, sha256_hex(match)));
      const size_t end = static_cast<size_t>(match.data() - text.data()) + match.size();
      // An empty match has to move on by one byte or the loop would never end: x* on "ab" matches
      // at 0, 1 and 2, and then pos 3 stops it.
      pos = match.empty() ? end + 1 : end;
    }
  }
  if (entries.empty()) return;
  // Matching and hashing are finished by now, so the write lock covers just the inserts. Repeated
  // matches collapse into one entry in the set.
  auto set = tainted_->write();
  for (auto& entry : entries) set->insert(std::move(entry));
}

std::string DefaultSecurityProvider::sanitize_output(std::string_view text) {
  std::string out(text);
  // Each detector works on the output of the one before, so a custom pattern sees [REDACTED:SSN]
  // where a number stood. The order of maskings_ therefore affects the result.
  for (const auto& masking : maskings_) RE2::GlobalReplace(&out, *masking.regex, masking.rewrite);
  return out;
}

// Clears the set in place instead of replacing it, so whoever holds the pointer from tainted()
// sees it emptied too.
void DefaultSecurityProvider::wipe() { tainted_->write()->clear(); }

void DefaultSecurityProvider::register_hooks(HookEngine&) {}

}  // namespace uruz
