// A depth-first directory walker that honours ignore files, for the grep tool.
//
// The root is always visited, whatever the rules say; below it every entry is
// visited in the order the file system lists it, hidden names included, unless an
// ignore rule excludes it (an excluded directory is not entered). Rules come from
// ".ignore" files (always), and, only inside a git repository, from ".gitignore"
// files, the repository's "info/exclude" file and the user's global git ignore file;
// the ignore files of the directories above the root take part as if the walk had
// started there. A ".ignore" verdict beats every git verdict, and within one kind the
// deepest directory whose rules say something wins. Symbolic links are visited but
// never followed (the root alone is resolved). Unreadable directories are passed over.
// Ignore files are read only when they are regular files, opened non-blocking; those
// inside the walked tree are not followed through a link (as git does not).
//
// A walk is a blocking call: run it on the blocking pool. Walks share nothing.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace uruz::tools::walk {

class IgnoreRules;
class NameGlob;

enum class EntryKind { File, Directory, Symlink, Other };

struct WalkEntry {
  // The root as given, joined with `relative`.
  std::string_view path;
  // "/"-separated path below the root; empty for the root itself.
  std::string_view relative;
  // The last component of `path`.
  std::string_view name;
  EntryKind kind = EntryKind::Other;
  // 0 for the root.
  size_t depth = 0;
  // An open descriptor of the directory holding the entry, for openat(); -1 for the
  // root. Valid only during the visit.
  int dir_fd = -1;
};

struct WalkOptions {
  // Honour ignore files (all kinds listed above).
  bool ignore_files = true;
  // The rules of the user's global git ignore file, matched relative to the
  // repository's top directory; see load_git_global_ignore.
  std::shared_ptr<const IgnoreRules> global_rules;
  // When set, only files whose name matches are visited (directories are not
  // filtered). Never re-includes what an ignore rule excludes.
  const NameGlob* file_filter = nullptr;
  // An open descriptor of the root (a directory open for reading, or a file), used
  // in place of opening `root` by its name; the walk does not close it.
  int root_fd = -1;
  // When set, checked before each entry: once it holds true the walk ends.
  const std::atomic<bool>* stop = nullptr;
};

// Visits the root and everything below it; stops early when `visit` returns false.
void walk(const std::string& root, const WalkOptions& options, const std::function<bool(const WalkEntry&)>& visit);

// Opens a visited entry below the root for reading (non-blocking, a link not
// followed); the root by its path. -1 on failure.
int open_entry(const WalkEntry& entry);

// Where git looks for the user's global ignore file: core.excludesFile from the
// user's git configuration ("$XDG_CONFIG_HOME/git/config", then "~/.gitconfig"),
// else "$XDG_CONFIG_HOME/git/ignore" (XDG_CONFIG_HOME defaulting to "~/.config").
// nullopt without a home directory.
std::optional<std::string> git_global_ignore_path(const std::optional<std::string>& home,
                                                  const std::optional<std::string>& xdg_config_home);

// The rules of the global ignore file found from HOME and XDG_CONFIG_HOME; nullptr
// when there is none.
std::shared_ptr<const IgnoreRules> load_git_global_ignore();

}  // namespace uruz::tools::walk
