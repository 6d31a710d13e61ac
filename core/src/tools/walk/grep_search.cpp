#include "tools/walk/grep_search.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>
#include <variant>

#include "tools/walk/ignore_rules.hpp"
#include "tools/walk/name_glob.hpp"
#include "tools/walk/walker.hpp"
#include "utf8_text.hpp"

namespace uruz::tools::walk {
namespace {

// Whether the expression holds something whose meaning differs between one line
// searched alone and the same line inside the whole buffer: "\A" and "\z" (start
// and end of text), or a flag group that could turn multi-line mode off.
bool needs_line_by_line(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 'A' || pattern[i + 1] == 'z') return true;
      ++i;
    } else if (pattern.substr(i).starts_with("(?")) {
      for (size_t k = i + 2; k < pattern.size() && pattern[k] != ')' && pattern[k] != ':'; ++k)
        if (pattern[k] == '-') return true;
    }
  }
  return false;
}

// The longest text that every match of `regex` begins with; empty when there is
// none (alternatives, case folding, a leading wildcard).
std::string required_prefix(const re2::RE2& regex) {
  std::string low, high;
  if (!regex.PossibleMatchRange(&low, &high, 64)) return {};
  size_t k = 0;
  while (k < low.size() && k < high.size() && low[k] == high[k]) ++k;
  // A lone byte finds too many candidates to beat the expression's own search.
  return k >= 2 ? low.substr(0, k) : std::string();
}

// Text that stops growing at a byte limit; the piece that does not fit is cut at a
// character boundary.
class CappedText {
 public:
  explicit CappedText(size_t limit) : limit_(limit) {}

  bool exhausted() const { return text_.size() >= limit_; }

  bool append(std::string_view piece) {
    const size_t room = limit_ - text_.size();
    if (piece.size() <= room) {
      text_.append(piece);
      return true;
    }
    text_.append(piece.substr(0, utf8::floor_char_boundary(piece, room)));
    return false;
  }

  std::string& text() { return text_; }

 private:
  size_t limit_;
  std::string text_;
};

// Reads whole files into one reused buffer.
class FileReader {
 public:
  bool read(int fd, std::string_view& content) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const auto expected = static_cast<size_t>(st.st_size);
    reserve(expected + 1);
    size_t length = 0;
    while (true) {
      // A file read up to the size it had when opened is taken as whole, which saves
      // the read that would only report its end.
      if (length == expected && length > 0) break;
      if (length == capacity_) reserve(capacity_ * 2, length);
      ssize_t got = ::read(fd, buffer_.get() + length, capacity_ - length);
      if (got < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (got == 0) break;
      length += static_cast<size_t>(got);
    }
    content = std::string_view(buffer_.get(), length);
    return true;
  }

 private:
  // Grows the buffer, keeping the first `keep` bytes.
  void reserve(size_t size, size_t keep = 0) {
    if (size <= capacity_) return;
    size = std::max(size, size_t{64} * 1024);
    auto bigger = std::make_unique_for_overwrite<char[]>(size);
    if (keep) std::memcpy(bigger.get(), buffer_.get(), keep);
    buffer_ = std::move(bigger);
    capacity_ = size;
  }

  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
};

class Search {
 public:
  Search(const GrepRequest& request, const re2::RE2& line_regex, const re2::RE2* buffer_regex)
      : request_(request),
        line_regex_(line_regex),
        buffer_regex_(buffer_regex),
        prefix_(required_prefix(line_regex)),
        pattern_has_dollar_(request.pattern.find('$') != std::string::npos),
        output_(request.output_limit) {}

  // Searches one file; false once the output is full and the search must stop.
  bool search_file(std::string_view content, std::string_view path) {
    content_ = content;
    path_ = path;
    display_.reset();
    if (!prefix_.empty()) return search_buffer(&Search::next_prefix);
    // "$" must see a line without its "\r", which only a line searched alone gives.
    const bool line_by_line =
        !buffer_regex_ || (pattern_has_dollar_ && std::memchr(content.data(), '\r', content.size()));
    if (line_by_line) return search_lines();
    const re2::StringPiece whole(content_.data(), content_.size());
    if (!buffer_regex_->Match(whole, 0, whole.size(), re2::RE2::UNANCHORED, nullptr, 0)) return true;
    return search_buffer(&Search::next_regex_match);
  }

  GrepOutcome finish() {
    std::string& text = output_.text();
    if (truncated_) {
      text += "\n... (output truncated)\n";
      text += fmt::format("Found {} matches in {} files (output truncated)", matches_, files_);
      return {std::move(text), true};
    }
    if (matches_ == 0) return {fmt::format("No matches found for pattern: {}", request_.pattern), true};
    text += fmt::format("\n{} match(es) in {} file(s)", matches_, files_);
    return {std::move(text), true};
  }

 private:
  size_t line_end(size_t start) const {
    const void* nl = std::memchr(content_.data() + start, '\n', content_.size() - start);
    return nl ? static_cast<const char*>(nl) - content_.data() : content_.size();
  }

  // The line from `start` to its terminator at `end`, without a "\r" before "\n".
  std::string_view line_text(size_t start, size_t end) const {
    if (end < content_.size() && end > start && content_[end - 1] == '\r') --end;
    return content_.substr(start, end - start);
  }

  bool line_matches(std::string_view line) const {
    return re2::RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), line_regex_);
  }

  bool search_lines() {
    size_t number = 1;
    for (size_t start = 0; start < content_.size(); ++number) {
      const size_t end = line_end(start);
      if (line_matches(line_text(start, end)) && !write_group(start, number)) return false;
      start = end + 1;
    }
    return true;
  }

  // Where the next match of the buffer expression starts, at or after `pos`.
  std::optional<size_t> next_regex_match(size_t pos) const {
    const re2::StringPiece whole(content_.data(), content_.size());
    re2::StringPiece found;
    if (!buffer_regex_->Match(whole, pos, whole.size(), re2::RE2::UNANCHORED, &found, 1)) return std::nullopt;
    return found.data() - content_.data();
  }

  // Where the text every match begins with next occurs, at or after `pos`.
  std::optional<size_t> next_prefix(size_t pos) const {
    const void* hit = ::memmem(content_.data() + pos, content_.size() - pos, prefix_.data(), prefix_.size());
    if (!hit) return std::nullopt;
    return static_cast<const char*>(hit) - content_.data();
  }

  // Checks the line around each candidate position that `next` finds. Every line
  // that matches alone holds a candidate, so no line is missed; a candidate whose
  // line does not match alone (a match across lines) is passed over.
  bool search_buffer(std::optional<size_t> (Search::*next)(size_t) const) {
    const size_t size = content_.size();
    size_t counted_to = 0, number = 1;
    for (size_t pos = 0; pos < size;) {
      const auto candidate = (this->*next)(pos);
      if (!candidate) break;
      const size_t at = *candidate;
      if (at == size && content_.back() == '\n') break;  // past the last line
      size_t start = pos;
      if (at > pos)
        if (const void* nl = ::memrchr(content_.data() + pos, '\n', at - pos))
          start = static_cast<const char*>(nl) - content_.data() + 1;
      const size_t end = line_end(at);
      number += count_newlines(counted_to, start);
      counted_to = start;
      if (line_matches(line_text(start, end)) && !write_group(start, number)) return false;
      pos = end + 1;
    }
    return true;
  }

  size_t count_newlines(size_t from, size_t to) const {
    size_t count = 0;
    const char* p = content_.data() + from;
    const char* stop = content_.data() + to;
    while (p < stop) {
      const void* nl = std::memchr(p, '\n', stop - p);
      if (!nl) break;
      ++count;
      p = static_cast<const char*>(nl) + 1;
    }
    return count;
  }

  // Writes the group of the matching line that starts at `start`; false when the
  // output is full.
  bool write_group(size_t start, size_t number) {
    if (!display_) {
      ++files_;
      display_ = display_path(request_.workspace, path_);
    }
    if (output_.exhausted()) return stop();
    ++matches_;
    const uint64_t context = request_.context;
    size_t first = start, first_number = number;
    for (uint64_t k = 0; k < context && first > 0; ++k) {
      const void* nl = first >= 2 ? ::memrchr(content_.data(), '\n', first - 1) : nullptr;
      first = nl ? static_cast<const char*>(nl) - content_.data() + 1 : 0;
      --first_number;
    }
    const uint64_t after = context;
    size_t line = first, line_number = first_number;
    while (line < content_.size() && (line_number <= number || line_number - number <= after)) {
      const size_t end = line_end(line);
      if (!write_line(line_number == number ? '>' : ' ', line_number, line_text(line, end))) return stop();
      line = end + 1;
      ++line_number;
    }
    if (context != 0 && !output_.append("--\n")) return stop();
    return true;
  }

  bool write_line(char marker, size_t number, std::string_view text) {
    head_.clear();
    head_ += marker;
    head_ += *display_;
    head_ += ':';
    head_ += fmt::format_int(number).c_str();
    head_ += ": ";
    return output_.append(head_) && output_.append(text) && output_.append("\n");
  }

  bool stop() {
    truncated_ = true;
    return false;
  }

  const GrepRequest& request_;
  const re2::RE2& line_regex_;
  const re2::RE2* buffer_regex_;
  // Text that every match begins with, searched for directly when not empty.
  const std::string prefix_;
  const bool pattern_has_dollar_;
  CappedText output_;
  uint32_t matches_ = 0;
  uint32_t files_ = 0;
  bool truncated_ = false;

  std::string_view content_;
  std::string_view path_;
  std::optional<std::string> display_;
  std::string head_;
};

}  // namespace

std::string display_path(std::string_view workspace, std::string_view path) {
  std::string base = utf8::to_lossy(workspace);
  std::string text = utf8::to_lossy(path);
  for (auto* s : {&base, &text})
    for (char& c : *s)
      if (c == '\\') c = '/';
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const bool inside = text.starts_with(base) &&
                      (text.size() == base.size() || base.back() == '/' || text[base.size()] == '/');
  if (!inside) return text;
  size_t rest = base.size();
  while (rest < text.size() && text[rest] == '/') ++rest;
  return text.substr(rest);
}

GrepOutcome grep_search(const GrepRequest& request) {
  const std::string expression = request.case_insensitive ? "(?i)" + request.pattern : request.pattern;
  re2::RE2::Options options;
  options.set_log_errors(false);
  const re2::RE2 line_regex(expression, options);
  if (!line_regex.ok())
    return {fmt::format("Invalid regex pattern '{}': {}", request.pattern, line_regex.error()), false};
  std::unique_ptr<re2::RE2> buffer_regex;
  if (!needs_line_by_line(request.pattern)) {
    // Never letting the buffer expression consume a newline keeps every match inside
    // one line, so each search stops at the end of the line it matched in; a match
    // allowed to run on to the end of the buffer would make the search quadratic.
    re2::RE2::Options buffer_options = options;
    buffer_options.set_never_nl(true);
    buffer_regex = std::make_unique<re2::RE2>("(?m)" + expression, buffer_options);
    if (!buffer_regex->ok()) buffer_regex.reset();
  }

  std::optional<NameGlob> filter;
  if (request.glob) {
    auto compiled = NameGlob::compile(*request.glob, NameGlob::kFilterDialect);
    if (auto* glob = std::get_if<NameGlob>(&compiled)) filter = std::move(*glob);
  }
  WalkOptions walk_options;
  walk_options.global_rules = request.global_rules;
  walk_options.file_filter = filter ? &*filter : nullptr;

  Search search(request, line_regex, buffer_regex.get());
  FileReader reader;
  walk(request.root, walk_options, [&](const WalkEntry& entry) {
    if (entry.kind != EntryKind::File) return true;
    const int fd = open_entry(entry);
    if (fd < 0) return true;
    std::string_view content;
    const bool read = reader.read(fd, content);
    ::close(fd);
    if (!read || !utf8::is_valid(content)) return true;
    return search.search_file(content, entry.path);
  });
  return search.finish();
}

}  // namespace uruz::tools::walk
