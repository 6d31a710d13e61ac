#include "net/content_decoding.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "error.hpp"

namespace uruz {
namespace {

// `text` deflated: 31 window bits make gzip, 15 zlib's framing, -15 raw deflate.
std::string compressed(const std::string& text, int window_bits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string gzip(const std::string& text) { return compressed(text, 31); }

std::string from_hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), 0, 16));
  return out;
}

const std::string kBrotliText = [] {
  std::string out;
  for (int i = 0; i < 40; ++i) out += "brotli ";
  return out;
}();
// kBrotliText, brotli-compressed.
const std::string kBrotli = from_hex("1b1701f88d54b5bf061193a393696c6f315b2470691f00");

struct Decoded {
  std::string body;
  size_t largest_piece = 0;
  std::optional<std::string> error;  // from next() or finish()
};

// Feeds `body` in slices of `slice` bytes, taking every piece after each.
Decoded decode(const std::vector<std::string>& codings, const std::string& body, size_t slice = 7) {
  auto decoding = ContentDecoding::for_codings(codings);
  Decoded out;
  if (!decoding) {
    out.body = body;
    return out;
  }
  try {
    for (size_t at = 0; at < body.size(); at += slice) {
      decoding->feed(std::string_view(body).substr(at, slice));
      while (true) {
        std::string piece = decoding->next();
        if (piece.empty()) break;
        out.largest_piece = std::max(out.largest_piece, piece.size());
        out.body += piece;
      }
    }
    decoding->finish();
  } catch (const Error& e) {
    out.error = e.message();
  }
  return out;
}

TEST(ContentDecoding, UndoesEachCodingAndTheirNesting) {
  const std::string text = "A page. " + std::string(3000, 'x') + " The end.";
  struct Case {
    std::vector<std::string> codings;
    std::string body;
  };
  for (const auto& [codings, body] : std::vector<Case>{
           {{"gzip"}, gzip(text)},
           {{"x-gzip"}, gzip(text)},
           {{"GZIP "}, gzip(text)},
           {{"deflate"}, compressed(text, 15)},
           // Raw deflate data, as some servers send it for deflate.
           {{"deflate"}, compressed(text, -15)},
           // Applied in the order named, undone the other way; over two headers too.
           {{"deflate, gzip"}, gzip(compressed(text, 15))},
           {{"gzip", "identity", "gzip"}, gzip(gzip(text))},
           {{"identity"}, text},
           {{}, text},
       }) {
    Decoded got = decode(codings, body);
    EXPECT_FALSE(got.error) << ::testing::PrintToString(codings) << ": " << got.error.value_or("");
    EXPECT_EQ(got.body, text) << ::testing::PrintToString(codings);
  }
  Decoded brotli = decode({"br"}, kBrotli, 3);
  EXPECT_FALSE(brotli.error) << brotli.error.value_or("");
  EXPECT_EQ(brotli.body, kBrotliText);
  // What follows the end of a stream is passed over; a coded body of no bytes is
  // an empty body.
  EXPECT_EQ(decode({"gzip"}, gzip(text) + "trailing").body, text);
  Decoded empty = decode({"gzip"}, "");
  EXPECT_EQ(empty.body, "");
  EXPECT_FALSE(empty.error);
}

TEST(ContentDecoding, ACutOrBrokenStreamIsAnError) {
  const std::string text(20000, 'q');
  const std::string zipped = gzip(text);
  const std::string inner = gzip(text);
  struct Case {
    std::vector<std::string> codings;
    std::string body;
    std::string error;
  };
  const std::string gzip_cut = "Compressed body cut short: its gzip stream ends early";
  for (const auto& [codings, body, error] : std::vector<Case>{
           {{"gzip"}, zipped.substr(0, zipped.size() / 2), gzip_cut},
           // Only the length at its end missing.
           {{"gzip"}, zipped.substr(0, zipped.size() - 4), gzip_cut},
           {{"deflate"},
            compressed(text, 15).substr(0, 20),
            "Compressed body cut short: its deflate stream ends early"},
           {{"br"}, kBrotli.substr(0, kBrotli.size() - 4), "Compressed body cut short: its br stream ends early"},
           // The outer stream whole, the one inside it cut.
           {{"gzip", "gzip"}, gzip(inner.substr(0, inner.size() / 2)), gzip_cut},
           {{"gzip"}, "not gzip at all", "Failed to decode the gzip body: incorrect header check"},
           {{"br"}, std::string(64, '\xFF'), "Failed to decode the br body: "},
           {{"compress"}, "x", "Unrecognized content encoding: compress"},
           {{"gzip, gzip, gzip, gzip, gzip, gzip"}, "x", "More than 5 content encodings"},
       }) {
    Decoded got = decode(codings, body);
    // An error that ends in ": " is followed by the library's own words.
    if (error.ends_with(": ")) {
      ASSERT_TRUE(got.error) << ::testing::PrintToString(codings);
      EXPECT_TRUE(got.error->starts_with(error) && got.error->size() > error.size()) << *got.error;
    } else {
      EXPECT_EQ(got.error, error) << ::testing::PrintToString(codings);
    }
  }
  // A coding nobody knows is an error only once there is a body to decode.
  EXPECT_FALSE(decode({"compress"}, "").error);
}

TEST(ContentDecoding, AHighRatioComesOutInBoundedPieces) {
  // 16 MiB of zeros deflated twice: a few hundred bytes that one read could turn
  // into all of it at once.
  const std::string bomb = gzip(gzip(std::string(16 << 20, '\0')));
  ASSERT_LT(bomb.size(), 1u << 12);
  Decoded got = decode({"gzip", "gzip"}, bomb, bomb.size());
  EXPECT_FALSE(got.error) << got.error.value_or("");
  EXPECT_EQ(got.body.size(), size_t{16} << 20);
  EXPECT_LE(got.largest_piece, ContentDecoding::kPiece);
}

}  // namespace
}  // namespace uruz
