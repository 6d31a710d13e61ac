// The deep mode of the agentic search: each matching file becomes an evidence
// region, the lines around its hits weighted by a Gaussian of their distance to the
// hit whose window reached them first, scored from those weights and the file's
// relevance, ranked and printed as excerpts with the hit lines marked. Deterministic
// pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tools/builtin/agentic_search_workspace.hpp"

namespace uruz {

struct SampledLine {
  std::string text;        // cut to text::kShownLineWidth characters
  size_t line_number = 0;  // 1-based
  size_t distance = 0;     // lines between this line and the hit it was sampled for
  float weight = 0;
};

struct EvidenceRegion {
  std::string path;
  std::vector<MatchLine> matches;
  TextLines lines;
  float relevance = 0;
  FileKind kind = FileKind::File;
  // In ascending line order.
  std::vector<SampledLine> sampled_lines;
  float evidence_score = 0;
};

// One region per file with match lines and lines (a file's own order kept until the
// ranking), highest score first (equal scores in file order), at most `cap`.
std::vector<EvidenceRegion> monte_carlo_sample(std::vector<FileMatch> pool, size_t cap);

std::string format_deep_results(const std::vector<EvidenceRegion>& regions, std::string_view query);

}  // namespace uruz
