/*
 * Keeps earlier contents of files in memory, as numbered versions per path, under one limit shared
 * by all paths. Saving appends to the path's list and to a global save order, then drops the
 * oldest entries beyond the limit; both happen under one write lock, so readers see the two in
 * step.
 */
#include "tools/file_history.hpp"

namespace uruz {

FileHistory::FileHistory(size_t max_snapshots) : max_snapshots_(max_snapshots) {}

uint64_t FileHistory::save_snapshot(const std::string& path, std::string content, const std::string& tool_name) {
  auto state = write_or_recover(state_);
  // The counter outlives dropped snapshots, so a path's version numbers are not reused.
  uint64_t version = state->next_version[path]++;
  state->snapshots[path].push_back(
      FileSnapshot{path, std::move(content), tool_name, version, std::chrono::system_clock::now()});
  state->saved_order.emplace_back(path, version);
  // Snapshots are appended in save order, so the globally oldest one is always the
  // front of its path's list.
  while (state->saved_order.size() > max_snapshots_) {
    // With a limit of 2, saving a, b, a drops the first a and leaves b's snapshot and a's second.
    // The pair is moved out first because `pop_front` destroys it.
    auto [old_path, old_version] = std::move(state->saved_order.front());
    state->saved_order.pop_front();
    auto it = state->snapshots.find(old_path);
    if (it == state->snapshots.end()) continue;
    auto& list = it->second;
    if (!list.empty() && list.front().version == old_version) list.pop_front();
    if (list.empty()) state->snapshots.erase(it);
  }
  return version;
}

// Oldest first, with each content's size instead of its text; an unknown path gives an empty list.
std::vector<VersionSummary> FileHistory::list_versions(const std::string& path) const {
  auto state = read_or_recover(state_);
  std::vector<VersionSummary> out;
  auto it = state->snapshots.find(path);
  if (it == state->snapshots.end()) return out;
  for (const auto& s : it->second)
    out.push_back(VersionSummary{s.path, s.tool_name, s.version, s.content.size(), s.timestamp});
  return out;
}

// The path is returned as spelled in the arguments, so two spellings of one file have separate
// histories.
std::optional<std::string> extract_file_path(const std::string& tool_name, const Json& args) {
  if (tool_name != "edit" && tool_name != "write" && tool_name != "patch") return std::nullopt;
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("file_path");
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace uruz
