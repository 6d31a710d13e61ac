#include "tools/walk/path_filter.hpp"

#include <variant>

#include "tools/walk/path_parts.hpp"

namespace uruz::tools::walk {

std::optional<PathFilter> PathFilter::compile(std::string_view glob) {
  PathFilter filter;
  if (glob.find('/') == std::string_view::npos) {
    auto compiled = NameGlob::compile(glob, NameGlob::kFilterDialect);
    auto* name = std::get_if<NameGlob>(&compiled);
    if (!name) return std::nullopt;
    filter.name_ = std::move(*name);
    return filter;
  }
  for (std::string_view part : path_components(glob)) {
    if (part == "**") {
      filter.parts_.emplace_back();
      continue;
    }
    auto compiled = NameGlob::compile(part, NameGlob::kFilterDialect);
    auto* name = std::get_if<NameGlob>(&compiled);
    if (!name) return std::nullopt;
    filter.parts_.emplace_back(std::move(*name));
  }
  return filter;
}

bool PathFilter::matches(std::string_view relative) const {
  if (name_) {
    const size_t slash = relative.rfind('/');
    return name_->matches(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
  }
  // Components against parts as characters against a wildcard pattern with "**"
  // for "*": on a mismatch the last "**" takes one more component, so the match
  // takes time linear in the two lengths times the number of "**".
  const auto path = path_components(relative);
  size_t p = 0, g = 0;
  std::optional<size_t> star, star_path;
  while (p < path.size()) {
    if (g < parts_.size() && !parts_[g]) {
      star = g++;
      star_path = p;
    } else if (g < parts_.size() && parts_[g]->matches(path[p])) {
      ++g;
      ++p;
    } else if (star) {
      g = *star + 1;
      p = ++*star_path;
    } else {
      return false;
    }
  }
  while (g < parts_.size() && !parts_[g]) ++g;
  return g == parts_.size();
}

}  // namespace uruz::tools::walk
