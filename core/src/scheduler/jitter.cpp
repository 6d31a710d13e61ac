/*
 * Hashes a task's id and takes a share of the interval from the result, which gives a delay that
 * can be recomputed at each rescheduling without being stored. The hash reads its input in
 * little-endian 8-byte blocks, whatever the machine's byte order.
 */
#include "scheduler/jitter.hpp"

#include <bit>
#include <string>

namespace uruz {

namespace {
struct SipState {
  std::uint64_t v0, v1, v2, v3;

  // The order and rotations are fixed by SipHash; changing one would alter the hashes and so the
  // due times.
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

std::uint64_t load_le(const unsigned char* p, size_t n) {
  std::uint64_t value = 0;
  for (size_t i = 0; i < n; ++i) value |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return value;
}
}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  auto bytes = reinterpret_cast<const unsigned char*>(data.data());
  size_t whole = data.size() / 8 * 8;
  for (size_t i = 0; i < whole; i += 8) s.absorb(load_le(bytes + i, 8));
  // The last block holds the 0 to 7 left-over bytes, with the length in its top byte. An
  // 8-character id plus 0xFF makes 9 bytes: one whole block, then 0xFF at the bottom and 9 at the
  // top.
  std::uint64_t last = load_le(bytes + whole, data.size() - whole) | (static_cast<std::uint64_t>(data.size()) << 56);
  s.absorb(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t compute_jitter(std::string_view id, Interval interval) {
  std::string message(id);
  message.push_back(static_cast<char>(0xFF));
  // A remainder of 345 gives 0.0345: 600 s yields 20.7, cut to 20, while 86400 s yields 2980.8,
  // capped at 900.
  double fraction = static_cast<double>(siphash13(0, 0, message) % 1000) / 10000.0;
  double seconds = static_cast<double>(interval.count()) * fraction;
  if (seconds >= static_cast<double>(kMaxJitterSecs)) return kMaxJitterSecs;
  return static_cast<std::uint64_t>(seconds);
}

}  // namespace uruz
