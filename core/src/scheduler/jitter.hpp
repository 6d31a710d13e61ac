// The fixed delay added to a scheduled task's due times so that tasks made at the
// same moment do not all fire together. Pure; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "scheduler/interval.hpp"

namespace uruz {

// The most jitter any task gets, in seconds.
inline constexpr std::uint64_t kMaxJitterSecs = 900;

// Whole seconds from 0 to just under a tenth of `interval`, at most 900; always the
// same for the same id and interval. The fraction of the interval comes from the
// SipHash-1-3 (zero keys) of the id's bytes followed by one 0xFF byte, modulo 1000,
// divided by 10000.
std::uint64_t compute_jitter(std::string_view id, Interval interval);

// SipHash-1-3 of `data` under the keys `k0` and `k1`.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data);

}  // namespace uruz
