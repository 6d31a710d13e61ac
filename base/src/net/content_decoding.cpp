#include "net/content_decoding.hpp"

#include <cstdint>

#include <brotli/decode.h>
#include <fmt/format.h>
#include <zlib.h>

#include "error.hpp"
#include "text/ascii_case.hpp"
#include "text/ascii_space.hpp"

namespace uruz {

namespace {

// As many codings as browsers and libcurl undo; each holds a window of its own.
constexpr size_t kMaxCodings = 5;

}  // namespace

// One coding undone: takes coded bytes from the front of `in` and appends at most
// `room` decoded bytes to `out`.
class ContentDecoding::Stage {
 public:
  explicit Stage(std::string name) : name_(std::move(name)) {}
  virtual ~Stage() = default;
  virtual void run(std::string_view& in, std::string& out, size_t room) = 0;
  // The coded stream is complete; what follows it is passed over.
  virtual bool ended() const = 0;
  const std::string& name() const { return name_; }

 protected:
  [[noreturn]] void fail(std::string_view why) const {
    throw Error(fmt::format("Failed to decode the {} body: {}", name_, why));
  }

 private:
  std::string name_;
};

namespace {

class ZlibStage final : public ContentDecoding::Stage {
 public:
  // gzip takes a zlib stream too; deflate is a zlib stream, or the raw deflate
  // data some servers send without its header, told apart by its first two bytes.
  explicit ZlibStage(bool gzip) : Stage(gzip ? "gzip" : "deflate") {
    if (gzip) start(MAX_WBITS + 32);
  }
  ~ZlibStage() override {
    if (started_) inflateEnd(&z_);
  }

  void run(std::string_view& in, std::string& out, size_t room) override {
    if (ended_) {
      in = {};
      return;
    }
    const size_t had = out.size();
    if (!started_) {
      while (head_.size() < 2 && !in.empty()) {
        head_ += in.front();
        in.remove_prefix(1);
      }
      if (head_.size() < 2) return;
      const auto cmf = static_cast<uint8_t>(head_[0]);
      const auto flg = static_cast<uint8_t>(head_[1]);
      const bool zlib_header = (cmf & 0x0F) == Z_DEFLATED && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0;
      start(zlib_header ? MAX_WBITS : -MAX_WBITS);
      std::string_view head = head_;
      if (!inflate_into(head, out, room)) return;
    }
    inflate_into(in, out, room - (out.size() - had));
  }

  bool ended() const override { return ended_; }

 private:
  void start(int window_bits) {
    if (inflateInit2(&z_, window_bits) != Z_OK) fail("out of memory");
    started_ = true;
  }

  // Inflates from `in` onto the end of `out`, at most `room` bytes; `in` keeps
  // what was not taken. False once the stream has ended.
  bool inflate_into(std::string_view& in, std::string& out, size_t room) {
    const size_t had = out.size();
    out.resize(had + room);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));  // zlib never writes through it
    z_.avail_in = static_cast<uInt>(in.size());
    z_.next_out = reinterpret_cast<Bytef*>(out.data() + had);
    z_.avail_out = static_cast<uInt>(room);
    const int rc = room == 0 && in.empty() ? Z_BUF_ERROR : inflate(&z_, Z_NO_FLUSH);
    in.remove_prefix(in.size() - z_.avail_in);
    out.resize(had + room - z_.avail_out);
    if (rc == Z_STREAM_END) {
      ended_ = true;
      in = {};
      return false;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      out.resize(had);
      fail(z_.msg ? z_.msg : fmt::format("zlib error {}", rc));
    }
    return true;
  }

  z_stream z_{};
  std::string head_;  // deflate: the first bytes, until they tell the framing
  bool started_ = false;
  bool ended_ = false;
};

class BrotliStage final : public ContentDecoding::Stage {
 public:
  BrotliStage() : Stage("br"), state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {
    if (!state_) fail("out of memory");
  }
  ~BrotliStage() override { BrotliDecoderDestroyInstance(state_); }

  void run(std::string_view& in, std::string& out, size_t room) override {
    if (ended_) {
      in = {};
      return;
    }
    const size_t had = out.size();
    out.resize(had + room);
    size_t in_left = in.size();
    const auto* next_in = reinterpret_cast<const uint8_t*>(in.data());
    size_t out_left = room;
    auto* next_out = reinterpret_cast<uint8_t*>(out.data() + had);
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state_, &in_left, &next_in, &out_left, &next_out, nullptr);
    in.remove_prefix(in.size() - in_left);
    out.resize(had + room - out_left);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) ended_ = true;
    if (result == BROTLI_DECODER_RESULT_ERROR) fail(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_)));
  }

  bool ended() const override { return ended_; }

 private:
  BrotliDecoderState* state_;
  bool ended_ = false;
};

}  // namespace

// One stage with the coded bytes it has been given and not yet taken.
struct ContentDecoding::Level {
  std::unique_ptr<Stage> stage;
  std::string input;
  size_t taken = 0;  // input[0, taken) is decoded
  bool fed = false;
};

ContentDecoding::ContentDecoding() = default;
ContentDecoding::~ContentDecoding() = default;

std::unique_ptr<ContentDecoding> ContentDecoding::for_codings(const std::vector<std::string>& values) {
  std::vector<std::string> codings;
  for (const std::string& value : values) {
    size_t start = 0;
    while (start <= value.size()) {
      size_t comma = value.find(',', start);
      if (comma == std::string::npos) comma = value.size();
      std::string coding =
          text::ascii_lower(text::trim_ascii_space(std::string_view(value).substr(start, comma - start)));
      if (!coding.empty() && coding != "identity") codings.push_back(std::move(coding));
      start = comma + 1;
    }
  }
  if (codings.empty()) return nullptr;
  std::unique_ptr<ContentDecoding> out(new ContentDecoding());
  if (codings.size() > kMaxCodings) {
    out->failure_ = fmt::format("More than {} content encodings", kMaxCodings);
    return out;
  }
  // The last coding applied is the first undone.
  try {
    for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
      auto level = std::make_unique<Level>();
      if (*it == "gzip" || *it == "x-gzip") {
        level->stage = std::make_unique<ZlibStage>(true);
      } else if (*it == "deflate") {
        level->stage = std::make_unique<ZlibStage>(false);
      } else if (*it == "br") {
        level->stage = std::make_unique<BrotliStage>();
      } else {
        throw Error(fmt::format("Unrecognized content encoding: {}", *it));
      }
      out->levels_.push_back(std::move(level));
    }
  } catch (const Error& e) {
    // Made while the answer's head is read, where nothing may throw.
    out->failure_ = e.message();
    out->levels_.clear();
  }
  return out;
}

void ContentDecoding::feed(std::string_view bytes) {
  if (bytes.empty()) return;
  fed_ = true;
  if (levels_.empty()) return;
  Level& first = *levels_.front();
  first.input.erase(0, first.taken);
  first.taken = 0;
  first.input.append(bytes);
  first.fed = true;
}

std::string ContentDecoding::next() {
  if (!failure_.empty()) {
    if (fed_) throw Error(failure_);
    return {};
  }
  return pull(levels_.size() - 1);
}

std::string ContentDecoding::pull(size_t at) {
  Level& level = *levels_[at];
  while (true) {
    std::string out;
    std::string_view in = std::string_view(level.input).substr(level.taken);
    const size_t before = in.size();
    level.stage->run(in, out, kPiece);
    level.taken += before - in.size();
    if (!out.empty()) return out;
    if (level.stage->ended()) {
      level.input.clear();
      level.taken = 0;
      // The stream around this one may hold its own end (a gzip trailer) still:
      // one more pull reads it; whatever else follows is passed over.
      if (at > 0 && !levels_[at - 1]->stage->ended()) pull(at - 1);
      return {};
    }
    // A stage that has room for output and produced none has taken all its
    // input; more comes from the level below, if it has any.
    if (!in.empty()) throw Error(fmt::format("Failed to decode the {} body: no progress", level.stage->name()));
    level.input.clear();
    level.taken = 0;
    if (at == 0) return {};
    std::string more = pull(at - 1);
    if (more.empty()) return {};
    level.input = std::move(more);
    level.fed = true;
  }
}

void ContentDecoding::finish() const {
  // The body is whole once the stream that gives it has ended.
  if (levels_.empty() || levels_.back()->stage->ended()) return;
  for (const auto& level : levels_)
    if (level->fed && !level->stage->ended())
      throw Error(fmt::format("Compressed body cut short: its {} stream ends early", level->stage->name()));
}

}  // namespace uruz
