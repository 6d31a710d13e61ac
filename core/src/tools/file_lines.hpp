// The lines of a file read piece by piece, so that memory stays bounded whatever
// the file's size: each line is handed out cut to the length the caller keeps, the
// rest of it passed over. Lines are split as the file tools split them: at each
// "\n", a "\r" before it dropped, no extra empty line after a final "\n".
//
// A value reads one file from one thread; it holds a descriptor it does not own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace uruz {

class FileLines {
 public:
  // Lines of the file open as `fd`, read with pread from byte `offset` on (the
  // descriptor's own position is left alone), numbered from `number`. With
  // `check_utf8` every byte passed is checked, and an ill-formed one fails the read.
  FileLines(int fd, bool check_utf8, uint64_t offset = 0, uint64_t number = 1);
  // Lines of a text held in memory, which must outlive the value; not checked.
  explicit FileLines(std::string_view text);

  struct Line {
    // The line's text cut to at most the kept length, at a character boundary.
    std::string_view text;
    uint64_t number = 0;
    // Whether the line is longer than the kept length.
    bool cut = false;
  };

  // The next line, its text valid until the next call; nullopt after the last line.
  // Throws FileError when the file cannot be read, and "stream did not contain valid
  // UTF-8" when checking.
  std::optional<Line> next(size_t keep);

  // The number of lines left, all read (and checked) to the end.
  uint64_t count_rest();

  // Goes to byte `offset`, where line `number` begins; a place already read into the
  // buffer costs no read.
  void seek(uint64_t offset, uint64_t number);

  // Reads no byte at or past file offset `end`: the file is taken to end there, a
  // character it cuts included. For a file that may never end.
  void stop_at(uint64_t end) { stop_at_ = end; }
  // Whether reading came to the offset of stop_at before the file's end.
  bool stopped() const { return stopped_; }

 private:
  bool fill();

  int fd_ = -1;
  bool check_ = false;
  std::unique_ptr<char[]> owned_;
  const char* data_ = nullptr;
  size_t capacity_ = 0;
  // data_[begin_, end_) is unread and checked; data_[end_, end_ + tail_) begins a
  // character that the next read completes.
  size_t begin_ = 0, end_ = 0, tail_ = 0;
  // The file offset of data_[0].
  uint64_t base_ = 0;
  bool at_end_ = false;
  uint64_t stop_at_ = UINT64_MAX;
  bool stopped_ = false;
  uint64_t number_ = 1;
  std::string line_;
};

}  // namespace uruz
