#include "net/sse.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "utf8_text.hpp"

namespace uruz {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Whether `byte` may stand at position `index` (1..3) of a sequence led by `lead`.
bool continues(unsigned char lead, size_t index, unsigned char byte) {
  if (index == 1) {
    if (lead == 0xE0) return byte >= 0xA0 && byte <= 0xBF;
    if (lead == 0xED) return byte >= 0x80 && byte <= 0x9F;
    if (lead == 0xF0) return byte >= 0x90 && byte <= 0xBF;
    if (lead == 0xF4) return byte >= 0x80 && byte <= 0x8F;
  }
  return byte >= 0x80 && byte <= 0xBF;
}

constexpr uint64_t kHighBits = 0x8080808080808080ULL;
constexpr uint64_t kLowBits = 0x0101010101010101ULL;

uint64_t load8(const unsigned char* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

// The end of the run of ASCII bytes from `i` on, eight bytes at a time.
size_t ascii_run_end(const unsigned char* data, size_t i, size_t size) {
  while (i + 8 <= size && (load8(data + i) & kHighBits) == 0) i += 8;
  while (i < size && data[i] < 0x80) ++i;
  return i;
}

// Whether any of the eight bytes of `word` equals `c`.
bool has_byte(uint64_t word, unsigned char c) {
  const uint64_t x = word ^ (kLowBits * c);
  return ((x - kLowBits) & ~x & kHighBits) != 0;
}

// The position of the next LF or CR from `i` on, or `size`.
size_t line_end(const char* text, size_t i, size_t size) {
  const auto* data = reinterpret_cast<const unsigned char*>(text);
  while (i + 8 <= size) {
    const uint64_t word = load8(data + i);
    if (has_byte(word, '\n') || has_byte(word, '\r')) break;
    i += 8;
  }
  while (i < size && text[i] != '\n' && text[i] != '\r') ++i;
  return i;
}

}  // namespace

void SseFramer::decode_append(std::string_view in) {
  size_t i = 0;
  if (!partial_.empty()) {
    const auto lead = static_cast<unsigned char>(partial_[0]);
    const size_t need = utf8::lead_length(lead);
    while (partial_.size() < need && i < in.size() &&
           continues(lead, partial_.size(), static_cast<unsigned char>(in[i])))
      partial_ += in[i++];
    if (partial_.size() == need) {
      text_ += partial_;
      partial_.clear();
    } else if (i < in.size()) {
      text_ += kReplacement;  // the next byte does not continue the character
      partial_.clear();
    } else {
      return;  // still incomplete
    }
  }
  const auto* data = reinterpret_cast<const unsigned char*>(in.data());
  while (i < in.size()) {
    const size_t run = ascii_run_end(data, i, in.size());
    if (run > i) {
      text_.append(in.data() + i, run - i);
      i = run;
      if (i == in.size()) break;
    }
    const unsigned char lead = data[i];
    const size_t need = utf8::lead_length(lead);
    if (need == 0) {
      text_ += kReplacement;
      ++i;
      continue;
    }
    size_t k = 1;
    while (k < need && i + k < in.size() && continues(lead, k, data[i + k])) ++k;
    if (k == need) {
      text_.append(in.data() + i, need);
      i += need;
    } else if (i + k == in.size()) {
      partial_.assign(in.data() + i, k);  // the rest comes with the next chunk
      return;
    } else {
      text_ += kReplacement;
      i += k;
    }
  }
}

void SseFramer::scan(const LineHandler& on_line) {
  const std::string_view text(text_);
  size_t base = 0;  // start of the current block: everything before it is consumed
  size_t i = scan_;
  while (i < text.size()) {
    if (skip_lf_) {
      skip_lf_ = false;
      if (text[i] == '\n') {
        line_start_ = ++i;
        continue;
      }
    }
    const size_t end = line_end(text.data(), i, text.size());
    if (end == text.size()) {
      i = end;
      break;
    }
    size_t next = end + 1;
    if (text[end] == '\r') {
      if (next < text.size()) {
        if (text[next] == '\n') ++next;
      } else {
        skip_lf_ = true;
      }
    }
    if (end > line_start_) {
      if (!cutting_) lines_.emplace_back(line_start_, end - line_start_);
    } else if (cutting_) {
      // The end of a block cut already.
      cutting_ = false;
      base = next;
    } else {
      // An empty line: the block is complete.
      bool more = true;
      for (const auto& [offset, length] : lines_) {
        more = on_line(text.substr(offset, length));
        if (!more) break;
      }
      if (more && mark_block_ends_) more = on_line(std::string_view());
      if (!more) {
        stopped_ = true;
        text_.clear();
        lines_.clear();
        return;
      }
      lines_.clear();
      base = next;
    }
    line_start_ = next;
    i = next;
  }
  // Drop the consumed blocks once per feed, so the work stays linear.
  if (base > 0) {
    text_.erase(0, base);
    i -= base;
    line_start_ -= base;
    for (auto& line : lines_) line.first -= base;
  }
  scan_ = i;
}

void SseFramer::cut(const LineHandler& on_line) {
  cutting_ = true;
  const std::string_view text(text_);
  bool more = true;
  size_t room = max_block_;
  auto hand = [&](size_t offset, size_t length) {
    if (!more || room == 0 || length == 0) return;
    length = std::min(length, room);
    room -= length;
    more = on_line(text.substr(offset, length));
  };
  for (const auto& [offset, length] : lines_) hand(offset, length);
  hand(line_start_, text.size() - line_start_);
  if (more && mark_block_ends_) more = on_line(std::string_view());
  lines_.clear();
  if (!more) {
    stopped_ = true;
    text_.clear();
  }
}

void SseFramer::feed(std::string_view bytes, const LineHandler& on_line) {
  if (stopped_) return;
  if (bytes.size() == 1 && partial_.empty() && !skip_lf_) {
    const char c = bytes[0];
    if (static_cast<unsigned char>(c) < 0x80 && c != '\n' && c != '\r') {
      // One ASCII byte inside a line (a slow feed): nothing to decode or cut.
      text_.push_back(c);
      scan_ = text_.size();
      return;
    }
  }
  decode_append(bytes);
  scan(on_line);
  if (!stopped_ && max_block_ != 0 && !cutting_ && text_.size() > max_block_) cut(on_line);
  if (cutting_ && !stopped_) {
    // Nothing of a cut block is kept but whether its current line has begun,
    // which decides whether the next line feed ends the block.
    const size_t keep_from = line_start_ < text_.size() ? text_.size() - 1 : text_.size();
    text_.erase(0, keep_from);
    line_start_ = 0;
    scan_ = text_.size();
  }
  release_spare();
}

void SseFramer::release_spare() {
  // Past this, a buffer four times larger than what it holds is cut down to size:
  // each such shrink copies no more than a quarter of what the block that grew it
  // cost to read, so reading stays linear.
  constexpr size_t kSpareBytes = size_t{1} << 20;
  if (text_.capacity() > kSpareBytes && text_.size() < text_.capacity() / 4) text_.shrink_to_fit();
  if (lines_.capacity() * sizeof(lines_[0]) > kSpareBytes && lines_.size() < lines_.capacity() / 4)
    lines_.shrink_to_fit();
}

std::string SseFramer::remainder() const {
  std::string out = text_;
  if (!partial_.empty()) out += kReplacement;
  return out;
}

bool SseEventReader::add_line(std::string_view line) {
  if (line.empty()) {
    if (framer_.cutting()) {
      pending_.too_large = true;
      return true;
    }
    if (has_data_) return true;
    pending_.event = "message";  // a block without data dispatches nothing
    return false;
  }
  if (line.front() == ':') return false;  // a comment
  const size_t colon = line.find(':');
  const std::string_view field = line.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (has_data_) pending_.data += '\n';
    pending_.data.append(value);
    has_data_ = true;
  } else if (field == "event") {
    pending_.event.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) pending_.id.assign(value);
  }
  return false;
}

SseEvent SseEventReader::take_event() {
  SseEvent out = std::move(pending_);
  // The id lasts for the stream; type and data belong to one event.
  pending_ = SseEvent();
  pending_.id = out.id;
  has_data_ = false;
  return out;
}

std::optional<std::string_view> sse_data(std::string_view line) {
  if (line.substr(0, 5) != "data:") return std::nullopt;
  line.remove_prefix(5);
  if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  return line;
}

}  // namespace uruz
