/*
 * Splits the bytes of a descriptor, or a text in memory, into numbered lines through one window of
 * data_. next and count_rest move begin_ up to end_ and call fill only once the window is empty,
 * since fill overwrites the buffer. A line that ends inside the window is handed out as a view of
 * it; a longer one is gathered in line_.
 */
#include "tools/file_lines.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/workspace_file.hpp"
#include "utf8_text.hpp"

namespace uruz {

namespace {

constexpr size_t kReadSize = size_t{64} * 1024;

const char* const kInvalidUtf8 = "stream did not contain valid UTF-8";

// `length` is the whole line's, while `text` may hold only its head. With keep 3, the four bytes
// of "abé" give "ab", marked cut.
FileLines::Line cut_line(std::string_view text, uint64_t number, size_t length, size_t keep) {
  if (length <= keep) return {text, number, false};
  return {text.substr(0, utf8::floor_char_boundary(text, keep)), number, true};
}

}  // namespace

FileLines::FileLines(int fd, bool check_utf8, uint64_t offset, uint64_t number)
    : fd_(fd),
      check_(check_utf8),
      owned_(std::make_unique_for_overwrite<char[]>(kReadSize)),
      data_(owned_.get()),
      capacity_(kReadSize),
      base_(offset),
      number_(number) {}

FileLines::FileLines(std::string_view text) : data_(text.data()), end_(text.size()), at_end_(true) {}

bool FileLines::fill() {
  if (fd_ < 0) return false;
  char* buf = owned_.get();
  while (true) {
    if (at_end_) {
      // A character left incomplete is an error at the file's real end, but is dropped where
      // stop_at set the end.
      if (tail_ > 0 && !stopped_) throw FileError(kInvalidUtf8);
      return false;
    }
    // The start of an unfinished character moves to the front, before what completes it.
    std::memmove(buf, buf + end_, tail_);
    // With end_ 65535 and tail_ 1, base_ grows by 65535 and the next read starts at base_ + 1. A
    // retry after EINTR finds end_ at 0, so nothing moves twice.
    base_ += end_;
    begin_ = end_ = 0;
    const size_t have = tail_;
    const uint64_t from = base_ + have;
    if (from >= stop_at_) {
      at_end_ = stopped_ = true;
      continue;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(capacity_ - have, stop_at_ - from));
    ssize_t n = ::pread(fd_, buf + have, want, static_cast<off_t>(from));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(std::strerror(errno));
    }
    if (n == 0) {
      at_end_ = true;
      continue;
    }
    const size_t total = have + static_cast<size_t>(n);
    end_ = check_ ? utf8::complete_prefix(std::string_view(buf, total)) : total;
    tail_ = total - end_;
    if (check_ && !utf8::is_valid(std::string_view(buf, end_))) throw FileError(kInvalidUtf8);
    if (end_ > 0) return true;
  }
}

std::optional<FileLines::Line> FileLines::next(size_t keep) {
  if (begin_ == end_ && !fill()) return std::nullopt;
  const uint64_t number = number_++;
  const char* p = data_ + begin_;
  size_t avail = end_ - begin_;
  if (const void* nl = std::memchr(p, '\n', avail)) {
    std::string_view text(p, static_cast<const char*>(nl) - p);
    begin_ += text.size() + 1;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return cut_line(text, number, text.size(), keep);
  }
  // The line goes on past what is read: keep its head, pass over the rest.
  const size_t kept = keep + 1;
  // Without the one byte past `keep`, a character split at the cut would look like the plain end
  // of the text.
  line_.assign(p, std::min(avail, kept));
  size_t length = avail;
  char last = avail ? p[avail - 1] : '\0';
  begin_ = end_;
  bool newline = false;
  while (fill()) {
    p = data_ + begin_;
    avail = end_ - begin_;
    const void* nl = std::memchr(p, '\n', avail);
    const size_t len = nl ? static_cast<size_t>(static_cast<const char*>(nl) - p) : avail;
    if (line_.size() < kept) line_.append(p, std::min(len, kept - line_.size()));
    // Carried across windows, so a "\r" that ends one read is still dropped when the next opens
    // with "\n" and len is 0.
    if (len > 0) last = p[len - 1];
    length += len;
    begin_ += len + (nl ? 1 : 0);
    if (nl) {
      newline = true;
      break;
    }
  }
  if (newline && length > 0 && last == '\r') {
    --length;
    if (line_.size() > length) line_.resize(length);
  }
  return cut_line(line_, number, length, keep);
}

// Counts newlines, plus one for a last line without its own: "a\nb" and "a\nb\n" both give 2.
uint64_t FileLines::count_rest() {
  uint64_t count = 0;
  bool open_line = false;
  while (begin_ < end_ || fill()) {
    const char* p = data_ + begin_;
    const char* stop = data_ + end_;
    while (const void* nl = std::memchr(p, '\n', static_cast<size_t>(stop - p))) {
      ++count;
      p = static_cast<const char*>(nl) + 1;
    }
    open_line = p < stop;
    begin_ = end_;
  }
  if (open_line) ++count;
  number_ += count;
  return count;
}

void FileLines::seek(uint64_t offset, uint64_t number) {
  number_ = number;
  // At base_ + end_ the window is merely empty, and the next fill goes on from the tail.
  if (offset >= base_ && offset <= base_ + end_) {
    begin_ = static_cast<size_t>(offset - base_);
    return;
  }
  base_ = offset;
  begin_ = end_ = tail_ = 0;
  at_end_ = fd_ < 0;
}

}  // namespace uruz
