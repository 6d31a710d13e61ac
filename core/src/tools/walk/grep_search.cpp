#include "tools/walk/grep_search.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "tools/file_lines.hpp"
#include "tools/walk/ignore_rules.hpp"
#include "tools/walk/line_search.hpp"
#include "tools/walk/name_glob.hpp"
#include "tools/walk/walker.hpp"
#include "tools/workspace_file.hpp"
#include "utf8_text.hpp"

namespace uruz::tools::walk {
namespace {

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

// Reads a file in blocks of whole lines into one reused buffer; a line longer than
// the buffer grows it, so memory holds one block and the longest line.
class BlockReader {
 public:
  static constexpr size_t kBlock = size_t{1} << 20;

  // Starts on the file open as `fd`; false when it is not a regular file.
  bool start(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    fd_ = fd;
    expected_ = static_cast<uint64_t>(st.st_size);
    base_ = 0;
    length_ = start_ = 0;
    at_end_ = failed_ = whole_ = false;
    // A buffer grown for one long line is not kept for every file after it.
    if (capacity_ > 4 * kBlock) {
      buffer_.reset();
      capacity_ = 0;
    }
    reserve(static_cast<size_t>(std::clamp<uint64_t>(expected_ + 1, uint64_t{64} * 1024, kBlock)));
    return true;
  }

  // The next block and the file offset where it begins: whole lines, the last block
  // perhaps ending without "\n". False at the end, or when a read fails (failed()).
  bool next(std::string_view& block, uint64_t& offset) {
    if (start_ > 0) {
      std::memmove(buffer_.get(), buffer_.get() + start_, length_ - start_);
      base_ += start_;
      length_ -= start_;
      start_ = 0;
    }
    while (!at_end_) {
      // A file read up to the size it had when opened is taken as whole, which saves
      // the read that would only report its end.
      if (expected_ > 0 && base_ + length_ >= expected_) {
        at_end_ = true;
        break;
      }
      if (length_ == capacity_) {
        if (::memrchr(buffer_.get(), '\n', length_)) break;
        reserve(capacity_ * 2);
      }
      ssize_t got = ::read(fd_, buffer_.get() + length_, capacity_ - length_);
      if (got < 0) {
        if (errno == EINTR) continue;
        failed_ = true;
        return false;
      }
      if (got == 0) at_end_ = true;
      length_ += static_cast<size_t>(got);
    }
    size_t end = length_;
    if (!at_end_) end = static_cast<const char*>(::memrchr(buffer_.get(), '\n', length_)) - buffer_.get() + 1;
    if (end == 0) return false;
    block = std::string_view(buffer_.get(), end);
    offset = base_;
    whole_ = base_ == 0 && end == length_ && at_end_;
    start_ = end;
    return true;
  }

  bool failed() const { return failed_; }
  // Whether the block just given is the whole file.
  bool whole() const { return whole_; }

 private:
  void reserve(size_t size) {
    if (size <= capacity_) return;
    auto bigger = std::make_unique_for_overwrite<char[]>(size);
    if (length_) std::memcpy(bigger.get(), buffer_.get(), length_);
    buffer_ = std::move(bigger);
    capacity_ = size;
  }

  int fd_ = -1;
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
  size_t length_ = 0;  // bytes in the buffer
  size_t start_ = 0;   // where the bytes not yet given out begin
  uint64_t base_ = 0;  // the file offset of the buffer's first byte
  uint64_t expected_ = 0;
  bool at_end_ = false;
  bool failed_ = false;
  bool whole_ = false;
};

// A file is searched in two passes. The first reads it in blocks, checks that it is
// UTF-8 text and finds the matching lines and where their groups begin; the second,
// only for a text file with a match, writes the groups, reading their lines again
// (from memory when the file was one block). Memory stays bounded by a block, the
// longest line and the matches that can still fit into the output.
class Search {
 public:
  Search(const GrepRequest& request, const LineSearch& line_search)
      : request_(request),
        line_search_(line_search),
        // Each group takes at least six bytes (marker, ":", a digit, ": ", "\n"), so
        // no more groups than these can be written before the output is full.
        max_groups_(request.output_limit / 6 + 2),
        output_(request.output_limit) {}

  // Searches the file open as `fd`; false once the output is full and the search
  // must stop.
  bool search_file(int fd, std::string_view path, BlockReader& reader) {
    if (!reader.start(fd)) return true;
    found_.clear();
    blocks_.clear();
    enough_ = false;
    std::string_view block;
    uint64_t offset = 0, number = 1;
    while (reader.next(block, offset)) {
      if (!utf8::is_valid(block)) return true;  // not text: passed over whole
      if (!enough_) {
        blocks_.push_back({number, offset});
        scan_block(block, offset, number);
      }
      if (reader.whole()) break;
      if (!enough_) number += count_newlines(block);
    }
    if (reader.failed() || found_.empty()) return true;
    path_ = path;
    display_.reset();
    if (reader.whole()) {
      FileLines lines(block);
      return write_groups(lines);
    }
    FileLines lines(fd, false);
    try {
      return write_groups(lines);
    } catch (const FileError&) {
      return true;  // a read that fails now ends the file's groups
    }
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
  static constexpr uint64_t kUnknown = UINT64_MAX;

  // A matching line and the first line of its group.
  struct Found {
    uint64_t number;
    uint64_t first;
    uint64_t first_offset;  // kUnknown when the line lies in an earlier block
  };
  // Where a block began.
  struct Block {
    uint64_t number;
    uint64_t offset;
  };

  void scan_block(std::string_view block, uint64_t offset, uint64_t number) {
    content_ = block;
    block_offset_ = offset;
    size_t counted_to = 0;
    line_search_.each_matching_line(block, [&](size_t start, size_t) {
      number += count_newlines(block.substr(counted_to, start - counted_to));
      counted_to = start;
      return record(start, number);
    });
  }

  static uint64_t count_newlines(std::string_view text) {
    uint64_t count = 0;
    const char* p = text.data();
    const char* stop = p + text.size();
    while (const void* nl = std::memchr(p, '\n', static_cast<size_t>(stop - p))) {
      ++count;
      p = static_cast<const char*>(nl) + 1;
    }
    return count;
  }

  // Notes the matching line that starts at `start`; false once no more groups can fit.
  bool record(size_t start, uint64_t number) {
    if (found_.size() >= max_groups_) {
      enough_ = true;
      return false;
    }
    const uint64_t context = request_.context;
    size_t first = start;
    uint64_t first_number = number, back = 0;
    for (; back < context && first > 0; ++back) {
      const void* nl = first >= 2 ? ::memrchr(content_.data(), '\n', first - 1) : nullptr;
      first = nl ? static_cast<const char*>(nl) - content_.data() + 1 : 0;
      --first_number;
    }
    if (back < context && block_offset_ > 0)
      found_.push_back({number, number > context ? number - context : 1, kUnknown});
    else found_.push_back({number, first_number, block_offset_ + first});
    return true;
  }

  // Writes the groups of the file's matching lines; false when the output is full.
  bool write_groups(FileLines& lines) {
    const uint64_t context = request_.context;
    // A line is kept a little past the output limit, so that a line too long for
    // the room left is cut where the whole line would have been.
    const size_t keep = request_.output_limit + 4;
    for (const Found& f : found_) {
      if (!display_) {
        ++files_;
        display_ = display_path(request_.workspace, path_);
      }
      if (output_.exhausted()) return stop();
      ++matches_;
      if (f.first_offset != kUnknown) {
        lines.seek(f.first_offset, f.first);
      } else {
        auto after = std::upper_bound(blocks_.begin(), blocks_.end(), f.first,
                                      [](uint64_t n, const Block& b) { return n < b.number; });
        const Block& from = *std::prev(after);
        lines.seek(from.offset, from.number);
        for (uint64_t n = from.number; n < f.first; ++n) lines.next(0);
      }
      const uint64_t last = f.number > UINT64_MAX - context ? UINT64_MAX : f.number + context;
      while (auto line = lines.next(keep)) {
        if (!write_line(line->number == f.number ? '>' : ' ', line->number, line->text)) return stop();
        if (line->number >= last) break;
      }
      if (context != 0 && !output_.append("--\n")) return stop();
    }
    return true;
  }

  bool write_line(char marker, uint64_t number, std::string_view text) {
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
  const LineSearch& line_search_;
  const size_t max_groups_;
  CappedText output_;
  uint32_t matches_ = 0;
  uint32_t files_ = 0;
  bool truncated_ = false;

  // The file being searched.
  std::vector<Found> found_;
  std::vector<Block> blocks_;
  bool enough_ = false;
  std::string_view path_;
  std::optional<std::string> display_;
  std::string head_;

  // The block being scanned.
  std::string_view content_;
  uint64_t block_offset_ = 0;
};

}  // namespace

std::string display_path(std::string_view workspace, std::string_view path) {
  std::string base = utf8::to_lossy(workspace);
  std::string text = utf8::to_lossy(path);
  for (auto* s : {&base, &text})
    for (char& c : *s)
      if (c == '\\') c = '/';
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const bool inside =
      text.starts_with(base) && (text.size() == base.size() || base.back() == '/' || text[base.size()] == '/');
  if (!inside) return text;
  size_t rest = base.size();
  while (rest < text.size() && text[rest] == '/') ++rest;
  return text.substr(rest);
}

GrepOutcome grep_search(const GrepRequest& request) {
  const std::string expression = request.case_insensitive ? "(?i)" + request.pattern : request.pattern;
  const LineSearch line_search(expression);
  if (!line_search.ok())
    return {fmt::format("Invalid regex pattern '{}': {}", request.pattern, line_search.error()), false};

  std::optional<NameGlob> filter;
  if (request.glob) {
    auto compiled = NameGlob::compile(*request.glob, NameGlob::kFilterDialect);
    if (auto* glob = std::get_if<NameGlob>(&compiled)) filter = std::move(*glob);
  }
  WalkOptions walk_options;
  walk_options.global_rules = request.global_rules;
  walk_options.file_filter = filter ? &*filter : nullptr;

  Search search(request, line_search);
  // The root is opened beneath the workspace once; the walk goes on from that
  // descriptor. A root that cannot be opened there has nothing to search.
  OpenedEntry root;
  try {
    root = open_in_workspace(request.workspace, request.root, OpenFor::FileOrDirectory);
  } catch (const std::exception&) {
    return search.finish();
  }
  walk_options.root_fd = root.fd.get();
  BlockReader reader;
  walk(request.root, walk_options, [&](const WalkEntry& entry) {
    if (entry.kind != EntryKind::File) return true;
    FileDescriptor fd(entry.depth == 0 ? ::dup(root.fd.get()) : open_entry(entry));
    if (!fd) return true;
    return search.search_file(fd.get(), entry.path, reader);
  });
  return search.finish();
}

}  // namespace uruz::tools::walk
