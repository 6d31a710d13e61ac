#include "tools/walk/grep_search.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tools/file_lines.hpp"
#include "tools/walk/ignore_rules.hpp"
#include "tools/walk/line_search.hpp"
#include "tools/walk/name_glob.hpp"
#include "tools/walk/parallel_walk.hpp"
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
  size_t size() const { return text_.size(); }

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
// the buffer grows it up to kLongLine, so memory holds one block and the longest
// line, or kLongLine. A longer line is given out in windows of up to kLongLine
// bytes, each beginning with the last kOverlap bytes of the one before (from a
// character's start), so that every piece of the line up to kOverlap bytes long
// lies whole in one window. A file with a NUL byte in its first block is binary
// and gives no block at all.
class BlockReader {
 public:
  static constexpr size_t kBlock = size_t{1} << 20;
  static constexpr size_t kLongLine = size_t{8} << 20;
  static constexpr size_t kOverlap = kLongLine / 2;

  // Starts on the file open as `fd`; false when it is not a regular file. The
  // read ends early, as failed, once `stop` holds true.
  bool start(int fd, const std::atomic<bool>* stop) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    fd_ = fd;
    stop_ = stop;
    expected_ = static_cast<uint64_t>(st.st_size);
    base_ = 0;
    length_ = start_ = window_from_ = 0;
    at_end_ = failed_ = whole_ = window_ = in_long_line_ = window_ends_line_ = first_read_ = false;
    // A buffer grown for one long line is not kept for every file after it.
    if (capacity_ > 4 * kBlock) {
      buffer_.reset();
      capacity_ = 0;
    }
    reserve(static_cast<size_t>(std::clamp<uint64_t>(expected_ + 1, uint64_t{64} * 1024, kBlock)));
    return true;
  }

  // The next block and the file offset where it begins: whole lines, the last block
  // perhaps ending without "\n", or a window of one long line (window()). False at
  // the end, or when the file cannot be searched as text (failed(): a read failed
  // or the file is binary).
  bool next(std::string_view& block, uint64_t& offset) {
    if (in_long_line_) return next_window(block, offset);
    if (start_ > 0) drop_front(start_);
    window_ = false;
    while (!at_end_) {
      // A file read up to the size it had when opened is taken as whole, which saves
      // the read that would only report its end.
      if (read_whole()) break;
      if (length_ == capacity_) {
        if (::memrchr(buffer_.get(), '\n', length_)) break;
        if (capacity_ >= kLongLine) {
          in_long_line_ = true;
          return give_window(0, block, offset);
        }
        reserve(capacity_ * 2);
      }
      if (!read_more()) return false;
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
  // Whether the block just given is a window of a long line; it then holds no line
  // end (nor a "\r" before one).
  bool window() const { return window_; }
  // Whether the window is the line's first.
  bool window_starts_line() const { return window_starts_line_; }
  // Where the bytes not in the window before begin (0 for the line's first window).
  size_t window_from() const { return window_from_; }
  // Whether the window ends where the line ends.
  bool window_ends_line() const { return window_ends_line_; }

 private:
  bool read_whole() {
    if (expected_ > 0 && base_ + length_ >= expected_) at_end_ = true;
    return at_end_;
  }

  // The next window of the long line: the end of the window before, then what the
  // buffer can take, up to the line's end.
  bool next_window(std::string_view& block, uint64_t& offset) {
    size_t keep = start_ > kOverlap ? start_ - kOverlap : 0;
    while (keep < start_ && (static_cast<unsigned char>(buffer_[keep]) & 0xC0) == 0x80) ++keep;
    const size_t overlap = start_ - keep;
    drop_front(keep);
    while (true) {
      if (::memchr(buffer_.get() + overlap, '\n', length_ - overlap) || length_ == capacity_ || read_whole())
        return give_window(overlap, block, offset);
      if (!read_more()) return false;
    }
  }

  // The window at the buffer's start, whose first `from` bytes the window before held.
  bool give_window(size_t from, std::string_view& block, uint64_t& offset) {
    const std::string_view held(buffer_.get(), length_);
    const size_t nl = held.find('\n', from);
    size_t end;
    if (nl != std::string_view::npos) {
      end = nl > 0 && held[nl - 1] == '\r' ? nl - 1 : nl;
      start_ = nl + 1;
      in_long_line_ = false;
    } else if (at_end_) {
      end = start_ = length_;
      in_long_line_ = false;
    } else {
      end = start_ = std::max(from, utf8::complete_prefix(held));
    }
    window_ends_line_ = !in_long_line_;
    block = held.substr(0, end);
    offset = base_;
    whole_ = false;
    window_ = true;
    window_starts_line_ = from == 0;
    window_from_ = std::min(from, end);
    return true;
  }

  void reserve(size_t size) {
    if (size <= capacity_) return;
    auto bigger = std::make_unique_for_overwrite<char[]>(size);
    if (length_) std::memcpy(bigger.get(), buffer_.get(), length_);
    buffer_ = std::move(bigger);
    capacity_ = size;
  }

  void drop_front(size_t count) {
    std::memmove(buffer_.get(), buffer_.get() + count, length_ - count);
    base_ += count;
    length_ -= count;
    start_ = 0;
  }

  // Reads into the room left in the buffer; false (failed) on a read error, a stop,
  // or a first block holding a NUL byte.
  bool read_more() {
    if (stop_ && stop_->load(std::memory_order_relaxed)) return fail();
    ssize_t got;
    do got = ::read(fd_, buffer_.get() + length_, capacity_ - length_);
    while (got < 0 && errno == EINTR);
    if (got < 0) return fail();
    if (got == 0) at_end_ = true;
    length_ += static_cast<size_t>(got);
    if (!first_read_ && got > 0) {
      first_read_ = true;
      if (base_ == 0 && std::memchr(buffer_.get(), '\0', std::min(length_, kBlock))) return fail();
    }
    return true;
  }

  bool fail() {
    failed_ = true;
    return false;
  }

  int fd_ = -1;
  const std::atomic<bool>* stop_ = nullptr;
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
  size_t length_ = 0;  // bytes in the buffer
  size_t start_ = 0;   // where the bytes not yet given out begin
  uint64_t base_ = 0;  // the file offset of the buffer's first byte
  uint64_t expected_ = 0;
  bool at_end_ = false;
  bool failed_ = false;
  bool whole_ = false;
  bool window_ = false;
  bool in_long_line_ = false;
  bool window_starts_line_ = false;
  bool window_ends_line_ = false;
  size_t window_from_ = 0;
  bool first_read_ = false;
};

// What one file gives the output: its groups, one after the other, written as
// the output would take them but cut once they pass the room the output had left
// when the file was searched (plus a few bytes, so that the output, whose room
// can only have shrunk since, still sees where a piece overflows).
struct FileResult {
  // Whether the file has a matching line (and so counts as a file with matches).
  bool matched = false;
  std::string text;
  // Where each group written ends in `text`; the last may be cut short.
  std::vector<size_t> group_ends;
  // The file's display path when a line too long to search whole may hold a match
  // that was not found; empty otherwise.
  std::string unsure_path;

  size_t held() const { return text.capacity() + group_ends.capacity() * sizeof(size_t); }
};

// A file is searched in two passes. The first reads it in blocks, checks that it is
// UTF-8 text and finds the matching lines and where their groups begin; the second,
// only for a text file with a match, writes the groups, reading their lines again
// (from memory when the file was one block). Memory stays bounded by a block, the
// longest line (up to BlockReader::kLongLine) and the matches that can still fit
// into the output. One value searches one file at a time; each thread has its own.
class FileScan {
 public:
  FileScan(const GrepRequest& request, const LineSearch& line_search)
      : request_(request),
        line_search_(line_search),
        // Each group takes at least six bytes (marker, ":", a digit, ": ", "\n"), so
        // no more groups than these can be written before the output is full.
        max_groups_(request.output_limit / 6 + 2),
        windows_hold_every_match_(line_search.longest_match() &&
                                  *line_search.longest_match() <= BlockReader::kOverlap / 2) {}

  // Searches the file open as `fd` into `out`, which must be empty, for an output
  // with `room` bytes left.
  void search_file(int fd, std::string_view path, size_t room, FileResult& out) {
    if (!reader_.start(fd, request_.stop)) return;
    found_.clear();
    blocks_.clear();
    enough_ = false;
    std::string_view block;
    uint64_t offset = 0, number = 1;
    unsure_ = false;
    while (reader_.next(block, offset)) {
      // A window's first bytes were checked with the window before.
      if (!utf8::is_valid(block.substr(reader_.window() ? reader_.window_from() : 0))) return;  // not text
      if (reader_.window()) {
        scan_window(block, offset, number);
        if (reader_.window_ends_line()) ++number;
        continue;
      }
      if (!enough_) {
        blocks_.push_back({number, offset});
        scan_block(block, offset, number);
      }
      if (reader_.whole()) break;
      if (!enough_) number += count_newlines(block);
    }
    if (reader_.failed()) return;
    if (unsure_) out.unsure_path = display_path(request_.workspace, path);
    if (found_.empty()) return;
    out.matched = true;
    display_ = display_path(request_.workspace, path);
    CappedText text(room + 4);
    if (reader_.whole()) {
      FileLines lines(block);
      write_groups(lines, text, out);
    } else {
      FileLines lines(fd, false);
      write_groups(lines, text, out);
    }
    out.text = std::move(text.text());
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

  // A window of a line too long to hold whole: searched with the bytes on either
  // side of what it searches as their context, and the line matches once a window
  // does. A line whose windows found no match may still hold one that no window
  // holds whole, unless the expression bounds its matches to the windows' overlap.
  void scan_window(std::string_view window, uint64_t offset, uint64_t number) {
    if (reader_.window_starts_line()) {
      long_line_ = {offset, false, false};
      if (!enough_) blocks_.push_back({number, offset});
    } else {
      long_line_.windowed = true;
    }
    if (enough_ || long_line_.matched) return;
    // The first window starts the line; a later one keeps a byte before what it
    // searches, and one that does not end the line a byte after.
    const size_t from = reader_.window_starts_line() ? 0 : 1;
    const size_t to = reader_.window_ends_line() ? window.size() : window.size() - std::min<size_t>(1, window.size());
    if (from <= to && line_search_.piece_matches(window, from, to)) {
      long_line_.matched = true;
      content_ = window;
      block_offset_ = long_line_.offset;
      record(0, number);
      return;
    }
    if (reader_.window_ends_line() && long_line_.windowed && !windows_hold_every_match_) unsure_ = true;
  }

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

  // Writes the groups of the file's matching lines until `text` is full; a read
  // that fails ends them where it failed.
  void write_groups(FileLines& lines, CappedText& text, FileResult& out) {
    const uint64_t context = request_.context;
    // A line is kept a little past the output limit, so that a line too long for
    // the room left is cut where the whole line would have been.
    const size_t keep = request_.output_limit + 4;
    for (const Found& f : found_) {
      if (text.exhausted()) return;
      bool full = false;
      try {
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
          if (!write_line(text, line->number == f.number ? '>' : ' ', line->number, line->text)) {
            full = true;
            break;
          }
          if (line->number >= last) break;
        }
        if (!full && context != 0 && !text.append("--\n")) full = true;
      } catch (const FileError&) {
        out.group_ends.push_back(text.text().size());
        return;
      }
      out.group_ends.push_back(text.text().size());
      if (full) return;
    }
  }

  bool write_line(CappedText& text, char marker, uint64_t number, std::string_view line) {
    head_.clear();
    head_ += marker;
    head_ += display_;
    head_ += ':';
    head_ += fmt::format_int(number).c_str();
    head_ += ": ";
    return text.append(head_) && text.append(line) && text.append("\n");
  }

  const GrepRequest& request_;
  const LineSearch& line_search_;
  const size_t max_groups_;
  BlockReader reader_;

  // Whether every match lies whole inside one window of a long line.
  const bool windows_hold_every_match_;

  // The file being searched.
  std::vector<Found> found_;
  std::vector<Block> blocks_;
  bool enough_ = false;
  // The long line being searched in windows.
  struct LongLine {
    uint64_t offset = 0;
    bool windowed = false;  // more than one window
    bool matched = false;
  } long_line_;
  // Whether a long line may hold a match that was not found.
  bool unsure_ = false;
  std::string display_;
  std::string head_;

  // The block being scanned.
  std::string_view content_;
  uint64_t block_offset_ = 0;
};

// The tool's text: the files' groups in walk order, capped at the output limit
// as if written one piece at a time, with the summary or the no-match text.
class Output {
 public:
  explicit Output(const GrepRequest& request) : request_(request), text_(request.output_limit) {}

  size_t room() const { return request_.output_limit - std::min(request_.output_limit, text_.size()); }

  // Adds a file's groups; false once the output is full and the search must stop.
  bool take(const FileResult& file) {
    if (!file.unsure_path.empty()) {
      if (unsure_.size() < kUnsureNamed) unsure_.push_back(file.unsure_path);
      ++unsure_files_;
    }
    if (!file.matched) return true;
    ++files_;
    size_t start = 0;
    for (size_t end : file.group_ends) {
      if (text_.exhausted()) return stop();
      ++matches_;
      if (!text_.append(std::string_view(file.text).substr(start, end - start))) return stop();
      start = end;
    }
    return true;
  }

  GrepOutcome finish() {
    std::string& text = text_.text();
    if (truncated_) {
      text += "\n... (output truncated)\n";
      text += fmt::format("Found {} matches in {} files (output truncated)", matches_, files_);
    } else if (matches_ == 0) {
      text = fmt::format("No matches found for pattern: {}", request_.pattern);
    } else {
      text += fmt::format("\n{} match(es) in {} file(s)", matches_, files_);
    }
    text += unsure_note();
    return {std::move(text), true};
  }

 private:
  static constexpr size_t kUnsureNamed = 10;

  // Names the files whose long lines may hold a match that was not found.
  std::string unsure_note() const {
    if (unsure_files_ == 0) return {};
    std::string note = fmt::format(
        "\n\nLines longer than {} MiB are searched in overlapping parts: a match longer than {} MiB in such a line "
        "may have been missed, in: {}",
        BlockReader::kLongLine >> 20, (BlockReader::kOverlap / 2) >> 20, fmt::join(unsure_, ", "));
    if (unsure_files_ > unsure_.size()) note += fmt::format(", and {} more", unsure_files_ - unsure_.size());
    return note;
  }

  bool stop() {
    truncated_ = true;
    return false;
  }

  const GrepRequest& request_;
  CappedText text_;
  uint32_t matches_ = 0;
  uint32_t files_ = 0;
  bool truncated_ = false;
  std::vector<std::string> unsure_;
  size_t unsure_files_ = 0;
};

// The searcher of one thread of a parallel search: results go to the slot of
// their walk index.
class SlotSearcher final : public FileSearcher {
 public:
  SlotSearcher(const GrepRequest& request, const LineSearch& line_search, int root_fd, std::vector<FileResult>& slots,
               const std::atomic<size_t>& room)
      : scan_(request, line_search), root_fd_(root_fd), slots_(slots), room_(room) {}

  size_t search(const WalkEntry& entry, size_t index) override {
    if (entry.kind != EntryKind::File) return 0;
    FileDescriptor fd(entry.depth == 0 ? ::dup(root_fd_) : open_entry(entry));
    if (!fd) return 0;
    FileResult& slot = slots_[index % kParallelWindow];
    scan_.search_file(fd.get(), entry.path, room_.load(std::memory_order_relaxed), slot);
    return slot.held();
  }

 private:
  FileScan scan_;
  int root_fd_;
  std::vector<FileResult>& slots_;
  const std::atomic<size_t>& room_;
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
  walk_options.stop = request.stop;

  Output output(request);
  // The root is opened beneath the workspace once; the walk goes on from that
  // descriptor. A root that cannot be opened there has nothing to search.
  OpenedEntry root;
  try {
    root = open_in_workspace(request.workspace, request.root, OpenFor::FileOrDirectory, request.check);
  } catch (const AccessRefused& e) {
    return {e.what(), false};
  } catch (const std::exception&) {
    return output.finish();
  }
  walk_options.root_fd = root.fd.get();

  const size_t threads = request.threads ? request.threads : walk_threads();
  if (threads > 1) {
    std::vector<FileResult> slots(kParallelWindow);
    std::atomic<size_t> room(output.room());
    ParallelFiles files;
    files.make_searcher = [&] {
      return std::make_unique<SlotSearcher>(request, line_search, root.fd.get(), slots, room);
    };
    files.take = [&](size_t index) {
      FileResult& slot = slots[index % kParallelWindow];
      const bool go_on = output.take(slot);
      slot = FileResult();
      room.store(output.room(), std::memory_order_relaxed);
      return go_on;
    };
    walk_files_in_parallel(request.root, walk_options, threads, files);
  } else {
    FileScan scan(request, line_search);
    walk(request.root, walk_options, [&](const WalkEntry& entry) {
      if (entry.kind != EntryKind::File) return true;
      FileDescriptor fd(entry.depth == 0 ? ::dup(root.fd.get()) : open_entry(entry));
      if (!fd) return true;
      FileResult result;
      scan.search_file(fd.get(), entry.path, output.room(), result);
      return output.take(result);
    });
  }
  return output.finish();
}

}  // namespace uruz::tools::walk
