// The in-memory history of file contents before the file-changing tools changed
// them. One per executor, bounded: past its capacity the oldest snapshots over all
// paths go first. Any task may save and list at once; the lock is held only for the
// in-memory work of one call and survives a failed holder.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "sync/rw_lock.hpp"

namespace uruz {

struct FileSnapshot {
  std::string path;       // the file path exactly as the tool call gave it
  std::string content;    // the content before the change; empty when there was no file
  std::string tool_name;  // the tool about to change the file
  uint64_t version = 0;   // 0 for a path's first snapshot, then 1, 2, ...; never reused
  std::chrono::system_clock::time_point timestamp;
};

struct VersionSummary {
  std::string path;
  std::string tool_name;
  uint64_t version = 0;
  uint64_t size = 0;  // content length in bytes
  std::chrono::system_clock::time_point timestamp;
};

class FileHistory {
 public:
  explicit FileHistory(size_t max_snapshots);

  // Saves a snapshot and gives its version: how many snapshots were ever saved under
  // this path text before it, so versions of one path stay unique after eviction.
  uint64_t save_snapshot(const std::string& path, std::string content, const std::string& tool_name);

  // The snapshots held for exactly this path text, oldest first.
  std::vector<VersionSummary> list_versions(const std::string& path) const;

  size_t max_snapshots() const { return max_snapshots_; }

 private:
  struct State {
    std::map<std::string, std::deque<FileSnapshot>> snapshots;
    std::map<std::string, uint64_t> next_version;
    // (path, version) of every held snapshot, in the order saved: the eviction order.
    std::deque<std::pair<std::string, uint64_t>> saved_order;
  };
  RwLock<State> state_;
  size_t max_snapshots_;
};

// The "file_path" argument of a call of "edit", "write" or "patch" when it is a JSON
// string; nothing for every other tool or argument shape.
std::optional<std::string> extract_file_path(const std::string& tool_name, const Json& args);

}  // namespace uruz
