/*
 * Walks a tree depth first with an explicit stack of directory listings, each already reduced to
 * the entries that the ignore rules and the name filter let through. Opening the root first
 * gathers the rules of the directories above it; each listing then puts its own rules, if it has
 * any, at the head of a chain shared with its parent, and decisions run from the deepest level
 * upwards. Children are opened relative to their parent's descriptor, so a listing stays on the
 * stack while its subtree is walked. The remaining functions open visited entries and find the
 * user's global git ignore file.
 */
#include "tools/walk/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "text/ascii_space.hpp"
#include "tools/walk/ignore_rules.hpp"
#include "tools/walk/listing.hpp"
#include "tools/walk/name_glob.hpp"
#include "tools/walk/path_parts.hpp"
#include "tools/workspace_file.hpp"

namespace uruz::tools::walk {
namespace {

using detail::Level;
using detail::LevelChain;
using detail::ListedEntry;
using detail::Listing;
using detail::WalkContext;

std::string read_small_file(const std::string& path) {
  // A file that cannot be read looks the same as an empty one, which callers take as "nothing set
  // here".
  return read_regular_file(AT_FDCWD, path, true).value_or(std::string());
}

// The rules of the ignore file `name` in the directory open as `dir_fd`.
std::shared_ptr<const IgnoreRules> load_rules_at(int dir_fd, const char* name) {
  auto text = read_regular_file(dir_fd, name, false);
  if (!text) return nullptr;
  auto rules = IgnoreRules::parse(*text);
  // Empty rule sets become nullptr, so a file of comments alone adds no level to the chain and
  // costs nothing per entry.
  return rules->empty() ? nullptr : rules;
}

// The exclude file of the repository whose ".git" entry sits in `dir`. A ".git" file
// (a linked worktree) points at its git directory, whose "commondir" names the
// directory that holds "info/exclude".
std::shared_ptr<const IgnoreRules> load_exclude(const std::string& dir, bool git_is_dir) {
  std::string git_dir = join_path(dir, ".git");
  if (!git_is_dir) {
    // For example, a ".git" file reading "gitdir: /r/.git/worktrees/a" whose "commondir" holds
    // "../.." leads to "/r/.git/worktrees/a/../../info/exclude". Relative targets are taken from
    // the directory that holds the ".git" file, a relative "commondir" from the git directory.
    // Without a "commondir" the git directory itself is used.
    std::string text(text::trim_ascii_space(read_small_file(git_dir)));
    if (!text.starts_with("gitdir:")) return nullptr;
    std::string target(text::trim_ascii_space(std::string_view(text).substr(7)));
    git_dir = target.starts_with('/') ? target : join_path(dir, target);
    std::string common(text::trim_ascii_space(read_small_file(join_path(git_dir, "commondir"))));
    if (!common.empty()) git_dir = common.starts_with('/') ? common : join_path(git_dir, common);
  }
  return IgnoreRules::load(join_path(git_dir, "info/exclude"));
}

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  return EntryKind::Other;
}

// Trusts the type readdir() gave and calls fstatat() only for DT_UNKNOWN, which some file systems
// report for their entries. A link is classified as a link, not as its target, and an entry that
// has vanished meanwhile becomes Other.
EntryKind kind_of(int dir_fd, const char* name, unsigned char type) {
  switch (type) {
    case DT_REG: return EntryKind::File;
    case DT_DIR: return EntryKind::Directory;
    case DT_LNK: return EntryKind::Symlink;
    case DT_UNKNOWN: {
      struct stat st {};
      if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::Other;
      return kind_of_mode(st.st_mode);
    }
    default: return EntryKind::Other;
  }
}

// Calls `fn(level, path relative to the level)` from the deepest level upwards,
// until it returns true.
template <class Fn>
void for_each_level(const LevelChain* chain, const std::vector<Level>& above, std::string_view relative,
                    std::string& scratch, Fn fn) {
  for (; chain; chain = chain->parent.get()) {
    const Level& level = chain->level;
    // A level's rules match paths relative to its own directory. For the level "src"
    // (relative_length 3) the path "src/a/b.c" becomes "a/b.c"; the extra 1 skips the slash.
    std::string_view below = level.relative_length == 0 ? relative : relative.substr(level.relative_length + 1);
    if (fn(level, below)) return;
  }
  for (const Level& level : above) {
    // Above the root the path grows instead: a level with prefix "repo/src" sees "a.c" as
    // "repo/src/a.c". The view passed on points into `scratch` and is overwritten by the next
    // level.
    scratch.assign(level.prefix);
    scratch += '/';
    scratch += relative;
    if (fn(level, std::string_view(scratch))) return;
  }
}

IgnoreMatch first_verdict(const LevelChain* chain, const std::vector<Level>& above, std::string_view relative,
                          bool is_dir, std::shared_ptr<const IgnoreRules> Level::*rules, bool git_only,
                          std::string& scratch) {
  IgnoreMatch verdict = IgnoreMatch::None;
  bool saw_git = false;
  for_each_level(chain, above, relative, scratch, [&](const Level& level, std::string_view path) {
    // Git's own files stop applying past the top of the repository.
    if (git_only && saw_git) return true;
    if (const auto& r = level.*rules) verdict = r->match(path, is_dir);
    // Set only after this level's rules were asked, so the directory holding ".git" still counts
    // and the one above it is the first to be cut off.
    saw_git = saw_git || level.has_git;
    // Any verdict but None ends the search, which is how a deeper directory overrides a higher
    // one.
    return verdict != IgnoreMatch::None;
  });
  return verdict;
}

}  // namespace

namespace detail {

WalkContext::WalkContext(const std::string& root, const WalkOptions& options)
    : root_(root), options_(options), root_dir_(root) {
  while (root_dir_.size() > 1 && root_dir_.back() == '/') root_dir_.pop_back();
  // `root_dir_` ends in exactly one "/", so cutting its length off a full path yields the relative
  // path: "src//" becomes "src/", and "/" stays as it is.
  if (root_dir_.empty() || root_dir_.back() != '/') root_dir_ += '/';
}

bool WalkContext::root_entry(WalkEntry& entry) const {
  struct stat st {};
  // Both calls resolve a link given as the root, unlike the entries below it, which are not
  // followed.
  if (options_.root_fd >= 0 ? ::fstat(options_.root_fd, &st) != 0 : ::stat(root_.c_str(), &st) != 0) return false;
  entry = WalkEntry();
  // The entry's views point into the context's own copy of the root, so they last as long as the
  // context.
  entry.path = root_;
  entry.name = std::string_view(root_).substr(root_.rfind('/') == std::string::npos ? 0 : root_.rfind('/') + 1);
  entry.kind = kind_of_mode(st.st_mode);
  return true;
}

std::unique_ptr<Listing> WalkContext::open_root() {
  // The caller's descriptor is duplicated because the listing closes the one it owns.
  FileDescriptor fd(options_.root_fd >= 0 ? ::fcntl(options_.root_fd, F_DUPFD_CLOEXEC, 0)
                                          : ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return nullptr;
  // Must come before read_listing, which already decides on the root's entries and needs the
  // levels above for that.
  if (options_.ignore_files) load_levels_above();
  return read_listing(*this, std::move(fd), root_dir_, 1, nullptr);
}

void WalkContext::load_levels_above() {
  char resolved[PATH_MAX];
  // The parents are those of the resolved root, since a relative or linked path does not show
  // them. If it cannot be resolved, the walk goes on without rules from above.
  if (!::realpath(root_.c_str(), resolved)) return;
  const std::string canonical = resolved;
  std::string dir = canonical;
  while (dir != "/") {
    size_t slash = dir.rfind('/');
    dir = slash == 0 ? "/" : dir.substr(0, slash);
    Level level;
    // For the root "/home/u/repo/src" the loop visits "/home/u/repo" with prefix "src", then
    // "/home/u" with "repo/src", and ends after "/" with "home/u/repo/src". At "/" only one
    // character is cut, as there the slash is the whole directory name.
    level.prefix = canonical.substr(dir == "/" ? 1 : dir.size() + 1);
    level.ignore = IgnoreRules::load(join_path(dir, ".ignore"));
    level.gitignore = IgnoreRules::load(join_path(dir, ".gitignore"));
    struct stat st {};
    if (::lstat(join_path(dir, ".git").c_str(), &st) == 0) {
      level.has_git = true;
      level.exclude = load_exclude(dir, S_ISDIR(st.st_mode));
    }
    any_git_above_ = any_git_above_ || level.has_git;
    // Pushed nearest parent first, the order for_each_level relies on. A level with ".git" is kept
    // even without rules, because it marks where git's rules stop.
    if (level.has_rules() || level.has_git) above_.push_back(std::move(level));
  }
}

// Asks the sources in order of strength: ".ignore", ".gitignore", the exclude file, then the
// global rules. Each source is searched through all its levels before the next is tried, so a
// ".ignore" far above the root still beats a ".gitignore" beside the entry.
IgnoreMatch WalkContext::decide(const LevelChain* chain, std::string_view relative, bool is_dir,
                                std::string& scratch) const {
  if (!options_.ignore_files) return IgnoreMatch::None;
  const bool any_git = (chain && chain->any_git) || any_git_above_;
  const bool global = any_git && options_.global_rules;
  // A shortcut for trees without any rules, taken before any path text is built.
  if (!(chain && chain->any_rules) && above_.empty() && !global) return IgnoreMatch::None;
  if (auto v = first_verdict(chain, above_, relative, is_dir, &Level::ignore, false, scratch); v != IgnoreMatch::None)
    return v;
  if (!any_git) return IgnoreMatch::None;
  if (auto v = first_verdict(chain, above_, relative, is_dir, &Level::gitignore, true, scratch); v != IgnoreMatch::None)
    return v;
  if (auto v = first_verdict(chain, above_, relative, is_dir, &Level::exclude, true, scratch); v != IgnoreMatch::None)
    return v;
  if (!global) return IgnoreMatch::None;
  IgnoreMatch verdict = IgnoreMatch::None;
  for_each_level(chain, above_, relative, scratch, [&](const Level& level, std::string_view path) {
    // The global rules are matched once, relative to the nearest directory with a ".git"; levels
    // below it are passed over.
    if (!level.has_git) return false;
    verdict = options_.global_rules->match(path, is_dir);
    return true;
  });
  return verdict;
}

// Fills the caller's `path` buffer, so `path` and `relative` hold only until that buffer is next
// changed. `name` points into the listing instead, where a NUL follows it.
WalkEntry Listing::entry(const WalkContext& context, const ListedEntry& e, std::string& path) const {
  path.assign(dir);
  path.append(name(e));
  WalkEntry entry;
  entry.path = path;
  entry.relative = std::string_view(path).substr(context.root_dir().size());
  entry.name = name(e);
  entry.kind = e.kind;
  entry.depth = depth;
  entry.dir_fd = fd.get();
  return entry;
}

std::unique_ptr<Listing> Listing::read_below(const WalkContext& context, const ListedEntry& e) const {
  FileDescriptor child(
      ::openat(fd.get(), names.data() + e.name_offset, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!child) return nullptr;
  std::string path = dir;
  path += name(e);
  path += '/';
  return read_listing(context, std::move(child), std::move(path), depth + 1, chain);
}

// Works in two passes, because an ignore file may turn up anywhere in the listing yet governs all
// its siblings: first collect the names, then load the rules and filter. nullptr means the
// directory could not be read.
std::unique_ptr<Listing> read_listing(const WalkContext& context, FileDescriptor fd, std::string dir, size_t depth,
                                      std::shared_ptr<const LevelChain> parent) {
  // closedir() closes the descriptor its stream was given, so the stream gets a duplicate and `fd`
  // stays open for the openat() calls that follow.
  int listing_fd = ::dup(fd.get());
  DIR* stream = listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr;
  if (!stream) {
    if (listing_fd >= 0) ::close(listing_fd);
    return nullptr;
  }
  auto listing = std::make_unique<Listing>();
  const bool ignore_files = context.options().ignore_files;
  struct Raw {
    ListedEntry entry;
    unsigned char type;
  };
  std::vector<Raw> raw;
  bool has_ignore = false, has_gitignore = false, has_git = false, git_is_dir = false;
  while (dirent* d = ::readdir(stream)) {
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    if (ignore_files) {
      if (name == ".ignore") has_ignore = true;
      if (name == ".gitignore") has_gitignore = true;
      if (name == ".git") {
        has_git = true;
        git_is_dir = kind_of(fd.get(), d->d_name, d->d_type) == EntryKind::Directory;
      }
    }
    ListedEntry entry;
    // Offsets rather than pointers, because `names` may move while it grows.
    entry.name_offset = static_cast<uint32_t>(listing->names.size());
    entry.name_length = static_cast<uint32_t>(name.size());
    raw.push_back({entry, d->d_type});
    listing->names += name;
    listing->names += '\0';
  }
  ::closedir(stream);

  Level level;
  // With the root "r/" and `dir` "r/src/" this is 6 - 2 = 4, then 3 without the final slash. For
  // the root itself it stays 0.
  level.relative_length = dir.size() - context.root_dir().size();
  if (level.relative_length > 0) --level.relative_length;  // `dir` ends with '/'
  if (has_ignore) level.ignore = load_rules_at(fd.get(), ".ignore");
  if (has_gitignore) level.gitignore = load_rules_at(fd.get(), ".gitignore");
  if (has_git) {
    std::string dir_path = dir;
    if (dir_path.size() > 1) dir_path.pop_back();
    level.has_git = true;
    level.exclude = load_exclude(dir_path, git_is_dir);
  }
  listing->chain = std::move(parent);
  // A directory with neither rules nor ".git" adds no link; its listing simply shares the parent's
  // chain.
  if (level.has_rules() || level.has_git) {
    auto chain = std::make_shared<LevelChain>();
    // Both flags sum up the whole chain, so decide() need not walk it to learn that nothing
    // applies. They read the parent's link and so must be set before it is moved away below.
    chain->any_rules = level.has_rules() || (listing->chain && listing->chain->any_rules);
    chain->any_git = level.has_git || (listing->chain && listing->chain->any_git);
    chain->level = std::move(level);
    chain->parent = std::move(listing->chain);
    listing->chain = std::move(chain);
  }

  // The entries the rules let through, their kinds looked up where the listing
  // did not say.
  const NameGlob* filter = context.options().file_filter;
  std::string relative(std::string_view(dir).substr(context.root_dir().size()));
  const size_t relative_base = relative.size();
  std::string scratch;
  listing->entries.reserve(raw.size());
  for (Raw& r : raw) {
    const char* name = listing->names.data() + r.entry.name_offset;
    r.entry.kind = kind_of(fd.get(), name, r.type);
    const bool is_dir = r.entry.kind == EntryKind::Directory;
    relative.resize(relative_base);
    relative.append(name, r.entry.name_length);
    // An ignored directory is dropped here and so never reaches the walk's stack; its whole
    // subtree goes with it.
    if (context.decide(listing->chain.get(), relative, is_dir, scratch) == IgnoreMatch::Ignore) continue;
    // The filter holds back regular files only: directories must pass to be entered, and links and
    // other kinds pass too.
    if (r.entry.kind == EntryKind::File && filter && !filter->matches(listing->name(r.entry))) continue;
    listing->entries.push_back(r.entry);
  }
  // Moved in last, since the steps above still use `fd` and `dir`.
  listing->fd = std::move(fd);
  listing->dir = std::move(dir);
  listing->depth = depth;
  return listing;
}

}  // namespace detail

namespace {

// The value of core.excludesFile in one git configuration file, if set there.
std::optional<std::string> excludes_file_setting(const std::string& config_path) {
  std::istringstream in(read_small_file(config_path));
  std::optional<std::string> value;
  bool in_core = false;
  for (std::string raw; std::getline(in, raw);) {
    std::string_view line = text::trim_ascii_space(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      // For "[core]" the bracket is at 5, so 4 characters from position 1 give "core". A section
      // with a subsection name does not compare equal and is skipped.
      std::string section(text::trim_ascii_space(
          line.substr(1, line.find(']') == std::string_view::npos ? line.npos : line.find(']') - 1)));
      std::transform(section.begin(), section.end(), section.begin(), [](unsigned char c) { return std::tolower(c); });
      in_core = section == "core";
      continue;
    }
    if (!in_core) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(text::trim_ascii_space(line.substr(0, eq)));
    // Section and key names are case-insensitive in git configuration, so both are lowered before
    // comparing; the value keeps its case.
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    if (key != "excludesfile") continue;
    std::string_view text = text::trim_ascii_space(line.substr(eq + 1));
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    // No early return: a later setting in the same file replaces an earlier one.
    value = std::string(text);
  }
  return value;
}

}  // namespace

void walk(const std::string& root, const WalkOptions& options, const std::function<bool(const WalkEntry&)>& visit) {
  WalkContext context(root, options);
  WalkEntry root_entry;
  // A root that is not a directory gets its single visit and nothing more.
  if (!context.root_entry(root_entry) || !visit(root_entry) || root_entry.kind != EntryKind::Directory) return;
  std::unique_ptr<Listing> top = context.open_root();
  if (!top) return;
  struct Frame {
    std::unique_ptr<Listing> listing;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  stack.push_back({std::move(top), 0});
  std::string path;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.listing->entries.size()) {
      stack.pop_back();
      continue;
    }
    if (context.stopped()) return;
    // Refers to the listing on the heap, not to `frame`: the push below may move the frames, but
    // not the listings they own. `next` is advanced beforehand for the same reason.
    const Listing& listing = *frame.listing;
    const ListedEntry& item = listing.entries[frame.next++];
    if (!visit(listing.entry(context, item, path))) return;
    if (item.kind != EntryKind::Directory) continue;
    // The child goes on top, so its subtree is finished before the next sibling. A directory that
    // could not be opened pushes nothing.
    if (auto child = listing.read_below(context, item)) stack.push_back({std::move(child), 0});
  }
}

int open_entry(const WalkEntry& entry) {
  // O_NONBLOCK keeps the open from waiting for a writer when the root is a FIFO. The copy supplies
  // the terminating NUL, which a view does not promise.
  if (entry.dir_fd < 0) return ::open(std::string(entry.path).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // The name is NUL-terminated in the walker's listing.
  return open_entry_for_reading(entry.dir_fd, entry.name.data());
}

std::optional<std::string> git_global_ignore_path(const std::optional<std::string>& home,
                                                  const std::optional<std::string>& xdg_config_home) {
  std::optional<std::string> config_dir;
  // An empty variable counts as unset, for both settings.
  if (xdg_config_home && !xdg_config_home->empty()) config_dir = join_path(*xdg_config_home, "git");
  else if (home && !home->empty()) config_dir = join_path(*home, ".config/git");
  std::optional<std::string> setting;
  if (config_dir) setting = excludes_file_setting(join_path(*config_dir, "config"));
  if (home && !home->empty())
    if (auto own = excludes_file_setting(join_path(*home, ".gitconfig"))) setting = own;
  if (setting) {
    // With home "/home/u", "~/ignore" becomes "/home/u/ignore". Other values are returned
    // unchanged, and a setting replaces the default "ignore" file even if its own file does not
    // exist.
    if (setting->starts_with("~/")) {
      if (!home || home->empty()) return std::nullopt;
      return join_path(*home, setting->substr(2));
    }
    return setting;
  }
  if (!config_dir) return std::nullopt;
  return join_path(*config_dir, "ignore");
}

std::shared_ptr<const IgnoreRules> load_git_global_ignore() {
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  auto path = git_global_ignore_path(env("HOME"), env("XDG_CONFIG_HOME"));
  return path ? IgnoreRules::load(*path) : nullptr;
}

}  // namespace uruz::tools::walk
