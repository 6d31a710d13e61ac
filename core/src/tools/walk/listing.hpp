// What the walkers of this folder share, and no one else includes: the ignore
// files of one directory chained to those of the directories above it, the
// verdict of those rules on a path, and the listing of one directory with the
// entries the rules let through, in the order the file system gave them.
//
// A chain and a listing are immutable once made, so any thread may read them; a
// listing owns the descriptor of its directory, which the entries' visits use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "file_io.hpp"
#include "tools/walk/ignore_rules.hpp"
#include "tools/walk/walker.hpp"

namespace uruz::tools::walk::detail {

// The ignore files of one directory.
struct Level {
  std::shared_ptr<const IgnoreRules> ignore;
  std::shared_ptr<const IgnoreRules> gitignore;
  std::shared_ptr<const IgnoreRules> exclude;
  bool has_git = false;
  // Below the root: the length of the directory's relative path. Above the root:
  // the root's path relative to the directory, put before an entry's path.
  size_t relative_length = 0;
  std::string prefix;

  bool has_rules() const { return ignore || gitignore || exclude; }
};

// The levels below the root that say something (rules, or the top of a
// repository), deepest first; directories without either are left out, as they
// change no verdict.
struct LevelChain {
  Level level;
  std::shared_ptr<const LevelChain> parent;
  // Whether this level or one above it has rules, or is the top of a repository.
  bool any_rules = false;
  bool any_git = false;
};

// What every directory of one walk shares, fixed before the first listing.
class WalkContext {
 public:
  WalkContext(const std::string& root, const WalkOptions& options);

  // The root's entry; false when it cannot be looked at.
  bool root_entry(WalkEntry& entry) const;
  // The listing of the root directory (the ignore files above it read first);
  // nullptr when it cannot be listed.
  std::unique_ptr<struct Listing> open_root();

  bool stopped() const { return options_.stop && options_.stop->load(std::memory_order_relaxed); }
  const WalkOptions& options() const { return options_; }
  // The root with one "/" after it: the start of every path below it.
  const std::string& root_dir() const { return root_dir_; }

  // The verdict of the rules on `relative` (a path below the root), given the
  // chain of the directory holding it. `scratch` is the caller's buffer.
  IgnoreMatch decide(const LevelChain* chain, std::string_view relative, bool is_dir, std::string& scratch) const;

 private:
  void load_levels_above();

  const std::string& root_;
  const WalkOptions& options_;
  std::string root_dir_;
  std::vector<Level> above_;
  bool any_git_above_ = false;
};

struct ListedEntry {
  uint32_t name_offset = 0;
  uint32_t name_length = 0;
  EntryKind kind = EntryKind::Other;
};

struct Listing {
  FileDescriptor fd;
  // The directory's path with one "/" after it.
  std::string dir;
  // The depth of its entries.
  size_t depth = 1;
  // The names, each NUL-terminated, as openat() takes them.
  std::string names;
  // The entries to visit, in listing order.
  std::vector<ListedEntry> entries;
  std::shared_ptr<const LevelChain> chain;

  std::string_view name(const ListedEntry& e) const {
    return std::string_view(names).substr(e.name_offset, e.name_length);
  }
  // The entry's visit record; its path is built in `path`, which must outlive it.
  WalkEntry entry(const WalkContext& context, const ListedEntry& e, std::string& path) const;
  // The listing of directory entry `e` (opened beneath this one, no link
  // followed); nullptr when it cannot be opened or read.
  std::unique_ptr<Listing> read_below(const WalkContext& context, const ListedEntry& e) const;
};

// Lists the directory open as `fd` (taken over), whose path is `dir` ("/" after
// it), reading its ignore files; `parent` is the chain of the directory above it.
// nullptr when it cannot be read.
std::unique_ptr<Listing> read_listing(const WalkContext& context, FileDescriptor fd, std::string dir, size_t depth,
                                      std::shared_ptr<const LevelChain> parent);

}  // namespace uruz::tools::walk::detail
