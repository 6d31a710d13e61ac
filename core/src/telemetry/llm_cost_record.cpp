/*
 * Converts the cost record of a model call to ordered JSON and back. Writing passes the timestamp
 * through rfc3339, which gives UTC text; reading passes it through parse_rfc3339, which also takes
 * numeric zone offsets and folds them into UTC. Both work in nanoseconds and calendar fields,
 * independent of the process time zone.
 */
#include "telemetry/llm_cost_record.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "error.hpp"
#include "json/json_node.hpp"
#include "json/json_read.hpp"

namespace uruz {

namespace {

using Clock = std::chrono::system_clock;

std::string rfc3339(Clock::time_point when) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  int64_t secs = nanos / 1000000000;
  int64_t frac = nanos % 1000000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder, and
  // borrowing a second makes it positive. One nanosecond before the epoch gives secs 0 and frac
  // -1, which become -1 and 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps leading zeros in place; 250000000 then shrinks to ".25". The
    // loop ends because a nonzero fraction has a nonzero digit.
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

Clock::time_point parse_rfc3339(const std::string& text) {
  std::tm tm{};
  int consumed = 0;
  // %n stores where the fraction or zone begins and does not count toward the result, so 6 means
  // that the six numbers matched.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &consumed) != 6)
    throw JsonReadError(fmt::format("invalid date-time: {}", text));
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  int64_t nanos = 0;
  size_t pos = static_cast<size_t>(consumed);
  if (pos < text.size() && text[pos] == '.') {
    // The first digit is worth 100000000 ns, so ".5" gives 500000000. After nine digits scale is 0
    // and further digits add nothing.
    int64_t scale = 100000000;
    for (++pos; pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])); ++pos) {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
    }
  }
  int64_t offset = 0;
  std::string zone = text.substr(pos);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    offset = (std::stoi(zone.substr(1, 2)) * 3600 + std::stoi(zone.substr(4, 2)) * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    throw JsonReadError(fmt::format("invalid date-time: {}", text));
  }
  // The offset is subtracted because the text is local time: 02:00:00+02:00 has offset 7200 and
  // becomes 00:00:00 UTC.
  int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset;
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

}  // namespace

void to_json(OrderedJson& out, const LlmCostRecord& record) {
  out = OrderedJson::object();
  out["model"] = record.model;
  out["provider"] = record.provider;
  out["prompt_tokens"] = record.prompt_tokens;
  out["completion_tokens"] = record.completion_tokens;
  out["total_tokens"] = record.total_tokens;
  out["cost_usd"] =
      record.cost_usd && std::isfinite(*record.cost_usd) ? OrderedJson(*record.cost_usd) : OrderedJson(nullptr);
  out["timestamp"] = rfc3339(record.timestamp);
  out["session_id"] = record.session_id ? OrderedJson(*record.session_id) : OrderedJson(nullptr);
}

LlmCostRecord llm_cost_record_from_json(const JsonNode& node) {
  LlmCostRecord record;
  json::RecordShape shape{"struct LlmCostRecord",
                          {{"model"},
                           {"provider"},
                           {"prompt_tokens"},
                           {"completion_tokens"},
                           {"total_tokens"},
                           {"cost_usd", json::Presence::Optional},
                           {"timestamp"},
                           {"session_id", json::Presence::Optional}}};
  // The index i is the position in the shape's list, so the cases must keep that list's order.
  json::read_record(node, shape, [&](size_t i, const JsonNode& v) {
    switch (i) {
      case 0: record.model = json::read_string(v); break;
      case 1: record.provider = json::read_string(v); break;
      case 2: record.prompt_tokens = json::read_u64(v); break;
      case 3: record.completion_tokens = json::read_u64(v); break;
      case 4: record.total_tokens = json::read_u64(v); break;
      case 5: record.cost_usd = json::read_optional<double>(&v, json::read_f64); break;
      case 6: record.timestamp = json::at_end_of(v, [&] { return parse_rfc3339(json::read_string(v)); }); break;
      case 7: record.session_id = json::read_optional<std::string>(&v, json::read_string); break;
      default: break;
    }
  });
  return record;
}

}  // namespace uruz
