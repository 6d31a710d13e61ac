/*
 * Checks the two halves of the deep search: monte_carlo_sample, which turns matched files into
 * scored evidence regions, and format_deep_results, which prints such regions. file_with builds
 * the input in memory, so no files are read. The sampling tests recompute each window, weight and
 * score from the expected σ and compare them with the result. The printing test fills its regions
 * by hand and so does not depend on sampling.
 */
#include "tools/builtin/agentic_search_deep.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace uruz {
namespace {

// A file of `count` lines "l1".."lN" with match lines at `hits` (1-based).
FileMatch file_with(size_t count, const std::vector<size_t>& hits, float relevance = 1.0f, std::string path = "f") {
  // Line n reads "ln", so a sampled line's text reveals its number. The hits are not checked
  // against `count`, and callers list them in ascending order because the window arithmetic below
  // takes the first and last entry as the outermost hits.
  std::string text;
  for (size_t i = 1; i <= count; ++i) text += fmt::format("l{}\n", i);
  FileMatch file;
  file.path = std::move(path);
  file.lines = TextLines::split(std::move(text));
  for (size_t hit : hits) file.matches.push_back({fmt::format("l{}", hit), {}, {}, hit});
  file.relevance = relevance;
  file.kind = FileKind::Code;
  return file;
}

// An expected line, 1-based, and its distance to the first hit whose window reaches it, which need
// not be the nearest hit.
struct Sample {
  size_t line;
  size_t distance;
};

TEST(MonteCarloSample, SamplesTheWindowsAroundTheHitsWithTheFirstHitsDistance) {
  struct Case {
    const char* what;
    size_t lines;
    std::vector<size_t> hits;
    float sigma;
    std::vector<Sample> want;
  };
  const std::vector<Case> cases = {
      // σ = 5 − 20/10 = 3, window 9: all ten lines around a hit on line 5.
      {"one hit in ten lines",
       10,
       {5},
       3.0f,
       {{1, 4}, {2, 3}, {3, 2}, {4, 1}, {5, 0}, {6, 1}, {7, 2}, {8, 3}, {9, 4}, {10, 5}}},
      // σ = 5 − 20/40 = 4.5, window 13: lines 7..33 around line 20.
      {"one hit in forty lines", 40, {20}, 4.5f, {{7, 13}, {20, 0}, {33, 13}}},
      // Three hits in ten lines: σ is held at 2, window 6, so line 10 is out of reach;
      // line 4 keeps its distance to line 1, though line 3 is nearer.
      {"three hits in ten lines", 10, {1, 2, 3}, 2.0f, {{1, 0}, {2, 1}, {4, 3}, {7, 6}, {8, 6}, {9, 6}}},
      // The second hit lies in the first one's window: it keeps distance 2.
      {"a hit reached by an earlier hit", 10, {3, 5}, 2.0f, {{1, 2}, {3, 0}, {4, 1}, {5, 2}, {9, 6}, {10, 5}}},
  };
  for (const auto& c : cases) {
    auto regions = monte_carlo_sample({file_with(c.lines, c.hits)}, 5);
    ASSERT_EQ(regions.size(), 1u) << c.what;
    const auto& sampled = regions[0].sampled_lines;
    const size_t window = static_cast<size_t>(3 * c.sigma);
    const size_t first = c.hits.front() > window ? c.hits.front() - window : 1;
    const size_t last = std::min(c.lines, c.hits.back() + window);
    // This must stop the test on a mismatch, because the lookups by `line - first` below rely on
    // one entry for each line, without holes.
    ASSERT_EQ(sampled.size(), last - first + 1) << c.what;
    EXPECT_EQ(sampled.front().line_number, first) << c.what;
    EXPECT_EQ(sampled.back().line_number, last) << c.what;
    float total = 0;
    for (size_t i = 0; i < sampled.size(); ++i) {
      EXPECT_EQ(sampled[i].line_number, first + i) << c.what;
      EXPECT_EQ(sampled[i].text, fmt::format("l{}", first + i)) << c.what;
      total += sampled[i].weight;
    }
    for (const auto& [line, distance] : c.want) {
      const auto& s = sampled[line - first];
      EXPECT_EQ(s.distance, distance) << c.what << " line " << line;
      const float d = static_cast<float>(distance);
      EXPECT_FLOAT_EQ(s.weight, std::exp(-(d * d) / (2 * c.sigma * c.sigma))) << c.what << " line " << line;
    }
    // The score is divided by the root of the sample size, not by the size itself. The relevance
    // is 1 here and so leaves the score unchanged.
    EXPECT_FLOAT_EQ(regions[0].evidence_score, total / std::sqrt(static_cast<float>(sampled.size()))) << c.what;
  }
}

// The first three files have the same lines and hits, so only relevance can separate their scores.
// The file without hits yields no region, even with the highest relevance of all.
TEST(MonteCarloSample, RanksByScoreKeepingFileOrderForEqualScoresAndCuts) {
  std::vector<FileMatch> pool;
  pool.push_back(file_with(10, {5}, 0.5f, "low"));
  pool.push_back(file_with(10, {5}, 1.0f, "first"));
  pool.push_back(file_with(10, {5}, 1.0f, "second"));
  pool.push_back(file_with(10, {}, 9.0f, "no-hits"));
  std::vector<std::string> order;
  for (const auto& region : monte_carlo_sample(pool, 5)) order.push_back(region.path);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "low"}));
  auto cut = monte_carlo_sample(pool, 1);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].path, "first");
  EXPECT_EQ(cut[0].matches.size(), 1u);
  EXPECT_EQ(cut[0].lines.size(), 10u);
  EXPECT_TRUE(monte_carlo_sample(pool, 0).empty());
}

TEST(FormatDeepResults, CutsRunsAtGapsOverThreeAndPadsLineNumbers) {
  auto region = [](std::string path, std::vector<SampledLine> lines, float score) {
    EvidenceRegion r;
    r.path = std::move(path);
    r.kind = FileKind::Docs;
    r.sampled_lines = std::move(lines);
    r.evidence_score = score;
    return r;
  };
  const std::vector<EvidenceRegion> regions = {
      region("a.md", {{"three", 3, 1, 0}, {"four", 4, 0, 0}, {"nine", 9, 5, 0}}, 1.23456f),
      region("b.md", {{"three", 3, 0, 0}, {"four", 4, 1, 0}, {"seven", 7, 4, 0}, {"wide", 12345, 9, 0}}, 0.5f),
  };
  EXPECT_EQ(format_deep_results(regions, "the query"),
            "Deep search found 2 evidence region(s) for \"the query\"\n\n"
            "\n━━━ a.md (docs, evidence: 1.235) ━━━\n"
            "  L   3: three\n"
            "▶ L   4: four\n"
            "\n"
            "  L   9: nine\n"
            "\n"
            "\n"
            "\n━━━ b.md (docs, evidence: 0.500) ━━━\n"
            "▶ L   3: three\n"
            "  L   4: four\n"
            "  L   7: seven\n"
            "\n"
            "  L12345: wide\n"
            "\n");
}

}  // namespace
}  // namespace uruz
