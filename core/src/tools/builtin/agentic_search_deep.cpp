/*
 * Ranks the files of a search by how much evidence surrounds their hits and prints the result.
 * monte_carlo_sample takes over the pool, has sample_lines pick and weigh the lines near each hit,
 * and sorts the files by the score built from those weights. format_deep_results then prints the
 * sampled lines and relies on their ascending order to split them into excerpts. Despite the name
 * nothing is random: equal input gives equal output.
 */
#include "tools/builtin/agentic_search_deep.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

#include "text/line_cut.hpp"
#include "utf8_text.hpp"

namespace uruz {
namespace {

// How close two sampled lines must be to stay in one printed excerpt.
constexpr size_t kExcerptGap = 3;

// The lines around each hit: within ⌊3σ⌋ of it, σ narrowing from 5 towards 2 as
// hits get denser, each weighted e^(−d²/2σ²) by its distance d to the first hit
// that reached it.
std::vector<SampledLine> sample_lines(const FileMatch& file) {
  const size_t count = file.lines.size();
  // With 5 hits in 100 lines σ is 5 − 1 = 4 and the window 12 lines; from 15 hits on it stays at 2
  // and 6. `count` must not be zero, which the caller ensures.
  const float sigma =
      std::max(5.0f + (-20.0f * static_cast<float>(file.matches.size())) / static_cast<float>(count), 2.0f);
  const auto window = static_cast<size_t>(3.0f * sigma);
  const float variance = sigma * (sigma + sigma);
  std::vector<SampledLine> sampled;
  std::unordered_set<size_t> seen;
  for (const MatchLine& match : file.matches) {
    const size_t hit = match.line_number;
    const size_t from = hit > window + 1 ? hit - (window + 1) : 0;
    const size_t to = std::min(count, hit + window);
    for (size_t i = from; i < to; ++i) {
      if (!seen.insert(i).second) continue;
      const size_t distance = hit > i + 1 ? hit - (i + 1) : (i + 1) - hit;
      const float squared = static_cast<float>(distance * distance);
      sampled.push_back({text::cut_line(file.lines[i]), i + 1, distance, std::exp(-squared / variance)});
    }
  }
  std::stable_sort(sampled.begin(), sampled.end(),
                   [](const SampledLine& a, const SampledLine& b) { return a.line_number < b.line_number; });
  return sampled;
}

}  // namespace

std::vector<EvidenceRegion> monte_carlo_sample(std::vector<FileMatch> pool, size_t cap) {
  std::vector<EvidenceRegion> regions;
  for (FileMatch& file : pool) {
    if (file.matches.empty() || file.lines.empty()) continue;
    EvidenceRegion region;
    region.sampled_lines = sample_lines(file);
    float total = 0;
    for (const auto& line : region.sampled_lines) total += line.weight;
    // Dividing by the root of the line count damps files that score merely by having many sampled
    // lines: 25 lines divide the sum by 5. The minimum of 1 covers an empty sample.
    const float spread = std::max(std::sqrt(static_cast<float>(region.sampled_lines.size())), 1.0f);
    region.evidence_score = total * file.relevance / spread;
    // The moves come after sampling, which still needs the file's matches and lines.
    region.path = std::move(file.path);
    region.matches = std::move(file.matches);
    region.lines = std::move(file.lines);
    region.relevance = file.relevance;
    region.kind = file.kind;
    regions.push_back(std::move(region));
  }
  std::stable_sort(regions.begin(), regions.end(), [](const EvidenceRegion& a, const EvidenceRegion& b) {
    return a.evidence_score > b.evidence_score;
  });
  if (regions.size() > cap) regions.resize(cap);
  return regions;
}

std::string format_deep_results(const std::vector<EvidenceRegion>& regions, std::string_view query) {
  std::string out = fmt::format("Deep search found {} evidence region(s) for \"{}\"\n\n", regions.size(), query);
  for (size_t r = 0; r < regions.size(); ++r) {
    const EvidenceRegion& region = regions[r];
    if (r > 0) out += "\n";
    out += fmt::format("\n━━━ {} ({}, evidence: {:.3f}) ━━━\n", utf8::to_lossy(region.path),
                       file_kind_label(region.kind), region.evidence_score);
    const auto& lines = region.sampled_lines;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0 && lines[i - 1].line_number + kExcerptGap < lines[i].line_number) out += "\n";
      out += fmt::format("{} L{:4}: {}\n", lines[i].distance == 0 ? "▶" : " ", lines[i].line_number, lines[i].text);
    }
    if (!lines.empty()) out += "\n";
  }
  return out;
}

}  // namespace uruz
