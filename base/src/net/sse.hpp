// Server-sent-event framing shared by the streaming readers: bytes in, UTF-8 text
// decoded across chunk boundaries (a character split over two chunks is held back;
// invalid bytes become U+FFFD), cut into event blocks at empty lines. Lines end at
// LF, CRLF or CR. Each line of a completed block is handed over on its own; the
// text of a block that never completed stays as the remainder. Work is linear in
// the bytes fed, whatever the chunk sizes. With a bound, a block whose text passes
// it is cut: its first bytes are handed over as its lines (then the block's end,
// when ends are marked, with `cutting()` true), and the rest of it is skipped up
// to its empty line without being kept. One reader owns a framer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace uruz {

class SseFramer {
 public:
  // With `mark_block_ends`, the end of each completed block is handed over too, as
  // an empty line after its last one.
  // `max_block`: the bound on one block's text; 0 for none.
  explicit SseFramer(bool mark_block_ends = false, size_t max_block = 0)
      : mark_block_ends_(mark_block_ends), max_block_(max_block) {}

  // Called with each line of each completed block (never an empty line); returning
  // false stops the framer: later input is ignored. A handler refers to the callable
  // it is made from (no copy, no allocation), which must outlive the call to feed.
  class LineHandler {
   public:
    template <class F>
    LineHandler(F&& f)  // NOLINT: made implicitly from a lambda at the call
        : object_(static_cast<void*>(&f)), call_([](void* object, std::string_view line) {
            return static_cast<bool>((*static_cast<std::remove_reference_t<F>*>(object))(line));
          }) {}
    bool operator()(std::string_view line) const { return call_(object_, line); }

   private:
    void* object_;
    bool (*call_)(void*, std::string_view);
  };

  void feed(std::string_view bytes, const LineHandler& on_line);

  // The decoded text not yet cut into a complete block (a held-back partial
  // character counts as U+FFFD).
  std::string remainder() const;
  bool stopped() const { return stopped_; }
  // In a block past the bound, from the moment its first bytes are handed over.
  bool cutting() const { return cutting_; }
  // The memory its buffers take, whatever they hold now.
  size_t held_bytes() const { return text_.capacity() + partial_.capacity() + lines_.capacity() * sizeof(lines_[0]); }

 private:
  void decode_append(std::string_view bytes);
  void scan(const LineHandler& on_line);
  // The unfinished block passed the bound: hands over its first bytes.
  void cut(const LineHandler& on_line);
  // Gives back what a large block made the buffers take once it is consumed or cut,
  // so that a connection holds no more than its current block needs.
  void release_spare();

  std::string text_;     // decoded text from the start of the current block on
  std::string partial_;  // bytes of a character still incomplete
  size_t scan_ = 0;      // next position to look at
  size_t line_start_ = 0;
  std::vector<std::pair<size_t, size_t>> lines_;  // lines of the current block
  bool skip_lf_ = false;                          // a CR ended the last data; an LF may follow
  bool stopped_ = false;
  bool mark_block_ends_ = false;
  size_t max_block_ = 0;
  bool cutting_ = false;
};

// One dispatched event: its type ("message" unless an "event" line named one), the
// last "id" seen on the stream, and its "data" lines joined with "\n".
struct SseEvent {
  std::string event = "message";
  std::string id;
  std::string data;
  // The event passed the reader's bound: `data` holds only what its first bytes gave.
  bool too_large = false;
};

// The event layer over `SseFramer`: lines "field: value" (one blank after the colon
// is optional; a line without a colon is a field with an empty value), comments
// (lines beginning with ":") and unknown fields skipped. A block without data lines
// dispatches nothing, unless it passed the bound. One reader owns it.
class SseEventReader {
 public:
  // `max_event`: the bound on one event's text; 0 for none.
  explicit SseEventReader(size_t max_event = 0) : framer_(true, max_event) {}

  // `on_event` is called with each complete event; returning false stops the reader.
  template <class F>
  void feed(std::string_view bytes, F&& on_event) {
    auto on_line = [&](std::string_view line) { return take_line(line, on_event); };
    framer_.feed(bytes, on_line);
  }
  bool stopped() const { return framer_.stopped(); }

 private:
  template <class F>
  bool take_line(std::string_view line, F& on_event) {
    if (!add_line(line)) return true;
    SseEvent event = take_event();
    return static_cast<bool>(on_event(std::move(event)));
  }
  // Adds one line to the pending event; true when it was the block's last line and
  // an event with data is ready.
  bool add_line(std::string_view line);
  SseEvent take_event();

  SseFramer framer_;
  SseEvent pending_;
  bool has_data_ = false;
};

// The payload of a "data:" line (the one blank after the colon is optional), or
// nullopt for any other line.
std::optional<std::string_view> sse_data(std::string_view line);

}  // namespace uruz
