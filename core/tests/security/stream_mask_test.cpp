#include "security/stream_mask.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "security/default_provider.hpp"

namespace uruz {
namespace {

std::shared_ptr<DefaultSecurityProvider> detectors() { return DefaultSecurityProvider::with_config({}); }

// What a reader of the pieces sees when `text` arrives cut at `cuts`.
std::vector<std::string> let_out(const std::string& text, const std::vector<size_t>& cuts) {
  StreamMask mask(detectors());
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t cut : cuts) {
    out.push_back(mask.push(std::string_view(text).substr(from, cut - from)));
    from = cut;
  }
  out.push_back(mask.push(std::string_view(text).substr(from)));
  out.push_back(mask.finish());
  return out;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

TEST(StreamMask, ASecretCutAnywhereIsMaskedAsInTheWholeText) {
  const std::string filler(100, '.');
  const std::vector<std::string> texts = {
      "mail alice.doe@example.com now " + filler,
      "key sk_abcdefghijklmnopqrstuvwxyz0123 " + filler,
      "card 1234 5678 9012 3456 paid\n" + filler,
      "call +1 (555) 123-4567\n" + filler,
      filler + " token ghp_abcdefghijklmnopqrstuvwxyz0123456789AB",
  };
  auto whole = detectors();
  for (const auto& text : texts) {
    const std::string want = whole->sanitize_output(text);
    // Every cut into two pieces, then into pieces of one byte.
    for (size_t cut = 0; cut <= text.size(); ++cut)
      EXPECT_EQ(joined(let_out(text, {cut})), want) << text << " @" << cut;
    std::vector<size_t> bytes;
    for (size_t i = 1; i < text.size(); ++i) bytes.push_back(i);
    EXPECT_EQ(joined(let_out(text, bytes)), want) << text;
  }
}

TEST(StreamMask, OrdinaryTextGoesOutWithOnlyItsEndHeldBack) {
  std::string lines;
  for (int i = 0; i < 200; ++i) lines += "line " + std::to_string(i) + " of the build log\n";
  StreamMask mask(detectors());
  std::string out = mask.push(lines);
  EXPECT_GE(out.size(), lines.size() - StreamMask::kHeldBack - 32);
  EXPECT_TRUE(lines.starts_with(out));
  out += mask.finish();
  EXPECT_TRUE(out == lines);
  EXPECT_EQ(mask.finish(), "");
}

TEST(StreamMask, ALongTextWithoutBlanksIsNotHeldWhole) {
  StreamMask mask(detectors());
  const std::string piece(size_t{64} * 1024, 'z');
  size_t out = 0;
  for (int i = 0; i < 8; ++i) out += mask.push(piece).size();
  EXPECT_GE(out, 8 * piece.size() - StreamMask::kHeldMost);
  EXPECT_EQ(out + mask.finish().size(), 8 * piece.size());
}

}  // namespace
}  // namespace uruz
