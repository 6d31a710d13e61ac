/*
 * Reads interval words and /loop arguments and shows seconds in short form. parse_loop_args()
 * leaves it to parse_interval() to tell an interval from ordinary words, so a word that is
 * rejected simply stays in the prompt.
 */
#include "scheduler/interval.hpp"

#include <limits>
#include <vector>

#include <fmt/format.h>

#include "text/unicode_space.hpp"

namespace uruz {

std::optional<Interval> parse_interval(std::string_view word) {
  // A digit and a unit are the least there can be; this also keeps back() and the front() below
  // off empty views.
  if (word.size() < 2) return std::nullopt;
  std::uint64_t factor;
  switch (word.back()) {
    case 's': factor = 1; break;
    case 'm': factor = 60; break;
    case 'h': factor = 3600; break;
    case 'd': factor = 86400; break;
    default: return std::nullopt;
  }
  auto digits = word.substr(0, word.size() - 1);
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // True exactly when number * 10 + digit would exceed kMax, so the step after it cannot wrap.
    if (number > (kMax - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  if (number > kMax / factor) return Interval(kMax);
  return Interval(number * factor);
}

namespace {
// The first white-space separated word of `text`.
std::string_view first_word(std::string_view text) {
  text = text::trim_space_start(text);
  return text.substr(0, text::find_space(text).pos);
}
}  // namespace

LoopArgs parse_loop_args(std::string_view args) {
  auto trimmed = text::trim_space(args);

  auto space = text::find_space(trimmed);
  // "5m check mail" gives 300 s and "check mail". A lone "5m" has no space and falls through to
  // become the prompt itself at the default interval.
  if (space.pos != std::string_view::npos) {
    auto rest = text::trim_space(trimmed.substr(space.pos + space.len));
    if (auto interval = parse_interval(trimmed.substr(0, space.pos)); interval && !rest.empty())
      return {*interval, std::string(rest)};
  }

  constexpr std::string_view kEvery = " every ";
  std::optional<std::pair<size_t, Interval>> last;
  // Searching on from pos + 1 finds matches that share a space: in "x every every 5m" the second
  // begins at the space that ends the first. A later match without a valid interval does not
  // displace an earlier good one.
  for (size_t pos = trimmed.find(kEvery); pos != std::string_view::npos; pos = trimmed.find(kEvery, pos + 1)) {
    if (auto interval = parse_interval(first_word(trimmed.substr(pos + kEvery.size())))) last.emplace(pos, *interval);
  }
  if (last) {
    auto prompt = text::trim_space(trimmed.substr(0, last->first));
    if (!prompt.empty()) return {last->second, std::string(prompt)};
  }

  return {kDefaultLoopInterval, std::string(trimmed)};
}

std::string format_duration(std::uint64_t seconds) {
  if (seconds == 0) return "now";
  std::uint64_t days = seconds / 86400;
  std::uint64_t hours = seconds % 86400 / 3600;
  std::uint64_t minutes = seconds % 3600 / 60;
  // From a minute up, left-over seconds are dropped and zero units skipped: 86465 shows as "1d
  // 1m".
  if (seconds < 60) return fmt::format("{}s", seconds);
  std::vector<std::string> parts;
  if (days) parts.push_back(fmt::format("{}d", days));
  if (hours) parts.push_back(fmt::format("{}h", hours));
  if (minutes) parts.push_back(fmt::format("{}m", minutes));
  return fmt::format("{}", fmt::join(parts, " "));
}

}  // namespace uruz
