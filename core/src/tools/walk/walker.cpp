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
#include "tools/walk/name_glob.hpp"
#include "tools/workspace_file.hpp"

namespace uruz::tools::walk {
namespace {

struct Item {
  size_t name_offset;
  size_t name_length;
  unsigned char type;
};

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
  bool above_root = false;

  bool has_rules() const { return ignore || gitignore || exclude; }
};

struct Frame {
  int fd = -1;
  std::string names;
  std::vector<Item> items;
  size_t next = 0;
  size_t path_length = 0;
  Level level;
};

std::string read_small_file(const std::string& path) {
  return read_regular_file(AT_FDCWD, path, true).value_or(std::string());
}

// The rules of the ignore file `name` in the directory open as `dir_fd`.
std::shared_ptr<const IgnoreRules> load_rules_at(int dir_fd, const char* name) {
  auto text = read_regular_file(dir_fd, name, false);
  if (!text) return nullptr;
  auto rules = IgnoreRules::parse(*text);
  return rules->empty() ? nullptr : rules;
}

std::string join(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

// The exclude file of the repository whose ".git" entry sits in `dir`. A ".git" file
// (a linked worktree) points at its git directory, whose "commondir" names the
// directory that holds "info/exclude".
std::shared_ptr<const IgnoreRules> load_exclude(const std::string& dir, bool git_is_dir) {
  std::string git_dir = join(dir, ".git");
  if (!git_is_dir) {
    std::string text(text::trim_ascii_space(read_small_file(git_dir)));
    if (!text.starts_with("gitdir:")) return nullptr;
    std::string target(text::trim_ascii_space(std::string_view(text).substr(7)));
    git_dir = target.starts_with('/') ? target : join(dir, target);
    std::string common(text::trim_ascii_space(read_small_file(join(git_dir, "commondir"))));
    if (!common.empty()) git_dir = common.starts_with('/') ? common : join(git_dir, common);
  }
  return IgnoreRules::load(join(git_dir, "info/exclude"));
}

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  return EntryKind::Other;
}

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

class Walk {
 public:
  Walk(const std::string& root, const WalkOptions& options, const std::function<bool(const WalkEntry&)>& visit)
      : root_(root), options_(options), visit_(visit) {}

  ~Walk() {
    for (auto& frame : stack_)
      if (frame.fd >= 0) ::close(frame.fd);
  }

  void run() {
    struct stat st {};
    if (options_.root_fd >= 0 ? ::fstat(options_.root_fd, &st) != 0 : ::stat(root_.c_str(), &st) != 0) return;
    WalkEntry entry;
    entry.path = root_;
    entry.name = std::string_view(root_).substr(root_.rfind('/') == std::string::npos ? 0 : root_.rfind('/') + 1);
    entry.kind = kind_of_mode(st.st_mode);
    if (!visit_(entry) || entry.kind != EntryKind::Directory) return;

    path_ = root_;
    while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
    if (path_.back() != '/') path_ += '/';
    relative_start_ = path_.size();

    int fd = options_.root_fd >= 0 ? ::fcntl(options_.root_fd, F_DUPFD_CLOEXEC, 0)
                                   : ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    if (options_.ignore_files) load_levels_above();
    if (!push_frame(fd)) return;
    loop();
  }

 private:
  void load_levels_above() {
    char resolved[PATH_MAX];
    if (!::realpath(root_.c_str(), resolved)) return;
    const std::string canonical = resolved;
    std::string dir = canonical;
    while (dir != "/") {
      size_t slash = dir.rfind('/');
      dir = slash == 0 ? "/" : dir.substr(0, slash);
      Level level;
      level.above_root = true;
      level.prefix = canonical.substr(dir == "/" ? 1 : dir.size() + 1);
      level.ignore = IgnoreRules::load(join(dir, ".ignore"));
      level.gitignore = IgnoreRules::load(join(dir, ".gitignore"));
      struct stat st {};
      if (::lstat(join(dir, ".git").c_str(), &st) == 0) {
        level.has_git = true;
        level.exclude = load_exclude(dir, S_ISDIR(st.st_mode));
      }
      any_git_above_ = any_git_above_ || level.has_git;
      if (level.has_rules() || level.has_git) above_.push_back(std::move(level));
    }
  }

  // Reads the directory open as `fd` (the one at path_) and makes it the top frame.
  bool push_frame(int fd) {
    int listing_fd = ::dup(fd);
    DIR* dir = listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr;
    if (!dir) {
      if (listing_fd >= 0) ::close(listing_fd);
      ::close(fd);
      return false;
    }
    Frame frame;
    frame.fd = fd;
    frame.path_length = path_.size();
    frame.level.relative_length = path_.size() - relative_start_;
    if (frame.level.relative_length > 0) --frame.level.relative_length;  // path_ ends with '/'
    bool has_ignore = false, has_gitignore = false, has_git = false, git_is_dir = false;
    while (dirent* d = ::readdir(dir)) {
      std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      if (options_.ignore_files) {
        if (name == ".ignore") has_ignore = true;
        if (name == ".gitignore") has_gitignore = true;
        if (name == ".git") {
          has_git = true;
          git_is_dir = kind_of(fd, d->d_name, d->d_type) == EntryKind::Directory;
        }
      }
      frame.items.push_back({frame.names.size(), name.size(), d->d_type});
      frame.names += name;
      frame.names += '\0';
    }
    ::closedir(dir);
    if (has_ignore) frame.level.ignore = load_rules_at(fd, ".ignore");
    if (has_gitignore) frame.level.gitignore = load_rules_at(fd, ".gitignore");
    if (has_git) {
      std::string dir_path = path_;  // ends with "/"
      if (dir_path.size() > 1) dir_path.pop_back();
      frame.level.has_git = true;
      frame.level.exclude = load_exclude(dir_path, git_is_dir);
    }
    if (frame.level.has_rules()) ++levels_with_rules_;
    if (frame.level.has_git) ++git_levels_;
    stack_.push_back(std::move(frame));
    return true;
  }

  void pop_frame() {
    Frame& frame = stack_.back();
    if (frame.level.has_rules()) --levels_with_rules_;
    if (frame.level.has_git) --git_levels_;
    ::close(frame.fd);
    stack_.pop_back();
  }

  void loop() {
    while (!stack_.empty()) {
      Frame& frame = stack_.back();
      if (frame.next == frame.items.size()) {
        pop_frame();
        continue;
      }
      const Item item = frame.items[frame.next++];
      const char* name = frame.names.data() + item.name_offset;
      const int dir_fd = frame.fd;
      path_.resize(frame.path_length);
      path_.append(name, item.name_length);

      WalkEntry entry;
      entry.path = path_;
      entry.relative = std::string_view(path_).substr(relative_start_);
      entry.name = std::string_view(name, item.name_length);
      entry.kind = kind_of(dir_fd, name, item.type);
      entry.depth = stack_.size();
      entry.dir_fd = dir_fd;
      const bool is_dir = entry.kind == EntryKind::Directory;
      if (decide(entry.relative, is_dir) == IgnoreMatch::Ignore) continue;
      if (entry.kind == EntryKind::File && options_.file_filter && !options_.file_filter->matches(entry.name)) continue;
      if (!visit_(entry)) return;
      if (is_dir) {
        int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        path_ += '/';
        push_frame(fd);
      }
    }
  }

  // Calls `fn(level, path relative to the level)` from the deepest level upwards,
  // until it returns true.
  template <class Fn>
  void for_each_level(std::string_view relative, Fn fn) {
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
      const Level& level = it->level;
      std::string_view below = level.relative_length == 0 ? relative : relative.substr(level.relative_length + 1);
      if (fn(level, below)) return;
    }
    for (const Level& level : above_) {
      scratch_.assign(level.prefix);
      scratch_ += '/';
      scratch_ += relative;
      if (fn(level, std::string_view(scratch_))) return;
    }
  }

  IgnoreMatch first_verdict(std::string_view relative, bool is_dir, std::shared_ptr<const IgnoreRules> Level::*rules,
                            bool git_only) {
    IgnoreMatch verdict = IgnoreMatch::None;
    bool saw_git = false;
    for_each_level(relative, [&](const Level& level, std::string_view path) {
      // Git's own files stop applying past the top of the repository.
      if (git_only && saw_git) return true;
      if (const auto& r = level.*rules) verdict = r->match(path, is_dir);
      saw_git = saw_git || level.has_git;
      return verdict != IgnoreMatch::None;
    });
    return verdict;
  }

  IgnoreMatch decide(std::string_view relative, bool is_dir) {
    if (!options_.ignore_files) return IgnoreMatch::None;
    const bool any_git = git_levels_ > 0 || any_git_above_;
    const bool global = any_git && options_.global_rules;
    if (levels_with_rules_ == 0 && above_.empty() && !global) return IgnoreMatch::None;
    if (auto v = first_verdict(relative, is_dir, &Level::ignore, false); v != IgnoreMatch::None) return v;
    if (!any_git) return IgnoreMatch::None;
    if (auto v = first_verdict(relative, is_dir, &Level::gitignore, true); v != IgnoreMatch::None) return v;
    if (auto v = first_verdict(relative, is_dir, &Level::exclude, true); v != IgnoreMatch::None) return v;
    if (!global) return IgnoreMatch::None;
    IgnoreMatch verdict = IgnoreMatch::None;
    for_each_level(relative, [&](const Level& level, std::string_view path) {
      if (!level.has_git) return false;
      verdict = options_.global_rules->match(path, is_dir);
      return true;
    });
    return verdict;
  }

  const std::string& root_;
  const WalkOptions& options_;
  const std::function<bool(const WalkEntry&)>& visit_;
  std::string path_;
  size_t relative_start_ = 0;
  std::vector<Frame> stack_;
  std::vector<Level> above_;
  bool any_git_above_ = false;
  size_t levels_with_rules_ = 0;
  size_t git_levels_ = 0;
  std::string scratch_;
};

// The value of core.excludesFile in one git configuration file, if set there.
std::optional<std::string> excludes_file_setting(const std::string& config_path) {
  std::istringstream in(read_small_file(config_path));
  std::optional<std::string> value;
  bool in_core = false;
  for (std::string raw; std::getline(in, raw);) {
    std::string_view line = text::trim_ascii_space(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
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
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    if (key != "excludesfile") continue;
    std::string_view text = text::trim_ascii_space(line.substr(eq + 1));
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    value = std::string(text);
  }
  return value;
}

}  // namespace

void walk(const std::string& root, const WalkOptions& options, const std::function<bool(const WalkEntry&)>& visit) {
  Walk(root, options, visit).run();
}

int open_entry(const WalkEntry& entry) {
  if (entry.dir_fd < 0) return ::open(std::string(entry.path).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // The name is NUL-terminated in the walker's listing.
  return open_entry_for_reading(entry.dir_fd, entry.name.data());
}

std::optional<std::string> git_global_ignore_path(const std::optional<std::string>& home,
                                                  const std::optional<std::string>& xdg_config_home) {
  std::optional<std::string> config_dir;
  if (xdg_config_home && !xdg_config_home->empty()) config_dir = join(*xdg_config_home, "git");
  else if (home && !home->empty()) config_dir = join(*home, ".config/git");
  std::optional<std::string> setting;
  if (config_dir) setting = excludes_file_setting(join(*config_dir, "config"));
  if (home && !home->empty())
    if (auto own = excludes_file_setting(join(*home, ".gitconfig"))) setting = own;
  if (setting) {
    if (setting->starts_with("~/")) {
      if (!home || home->empty()) return std::nullopt;
      return join(*home, setting->substr(2));
    }
    return setting;
  }
  if (!config_dir) return std::nullopt;
  return join(*config_dir, "ignore");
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
