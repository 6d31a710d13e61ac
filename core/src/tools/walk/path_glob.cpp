/*
 * Compiles a path pattern into components and finds the entries below a base directory that match,
 * running the components as a state machine over the tree. A state is the index of the component
 * to match next, and the component count n means the whole pattern matched. Each pending directory
 * carries its set of states, so it is read once even where "**" allows several ways to match.
 * Results come in the order the traversal meets them, unsorted.
 */
#include "tools/walk/path_glob.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "tools/walk/path_parts.hpp"
#include "tools/workspace_file.hpp"

namespace uruz::tools::walk {
namespace {

// Some file systems leave the type unknown, and only then is the entry looked up. Links are not
// followed, so a link to a directory counts as no directory and is not descended into.
bool is_directory(int dir_fd, const char* name, unsigned char type) {
  if (type == DT_DIR) return true;
  if (type != DT_UNKNOWN) return false;
  struct stat st {};
  return fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Errors that only say the path is not there (or not a directory): no warning.
bool is_absence(int error) { return error == ENOENT || error == ENOTDIR; }

}  // namespace

std::variant<PathGlob, GlobSyntaxError> PathGlob::compile(std::string_view pattern) {
  std::string text(pattern);
  // Both slashes separate components, so "a\b" and "a/b" compile alike. The replacement is one for
  // one, which keeps error positions valid for the caller's text.
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.starts_with('/')) return GlobSyntaxError{0, "absolute patterns are not allowed"};
  PathGlob glob;
  // The loop below skips the empty component after a final "/", so this flag is all that remains
  // of it.
  glob.directories_only_ = text.size() > 1 && text.back() == '/';
  size_t start = 0;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    const std::string_view part = std::string_view(text).substr(start, slash - start);
    const size_t position = start;
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return GlobSyntaxError{position, "'..' components are not allowed"};
    if (part == "**") {
      if (glob.components_.empty() || glob.components_.back().kind != Component::Kind::AnyDirectories)
        glob.components_.push_back({Component::Kind::AnyDirectories, {}, nullptr});
      continue;
    }
    // The position counts from the start of the pattern: "src/a**" gives 4 + 1 = 5.
    if (size_t stars = part.find("**"); stars != std::string_view::npos)
      return GlobSyntaxError{position + stars, "recursive wildcards must form a single path component"};
    // Literals are kept apart from wildcards so that list() can look them up by name without
    // reading the directory.
    if (auto literal = glob_literal(part, kDialect)) {
      glob.components_.push_back({Component::Kind::Literal, std::move(*literal), nullptr});
      continue;
    }
    auto compiled = NameGlob::compile(part, kDialect);
    if (auto* error = std::get_if<GlobSyntaxError>(&compiled)) {
      // NameGlob counts from the start of the component; this moves the position to the whole
      // pattern.
      error->position += position;
      return *error;
    }
    glob.components_.push_back(
        {Component::Kind::Wildcard, {}, std::make_shared<const NameGlob>(std::get<NameGlob>(std::move(compiled)))});
  }
  return glob;
}

std::vector<std::string> PathGlob::list(const std::string& base,
                                        const std::function<void(const std::string&)>& on_error) const {
  FileDescriptor fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    if (!is_absence(errno)) on_error(fmt::format("{}: {}", base, std::strerror(errno)));
    return {};
  }
  return list(base, fd.get(), on_error);
}

std::vector<std::string> PathGlob::list(const std::string& base, int base_fd,
                                        const std::function<void(const std::string&)>& on_error) const {
  std::vector<std::string> found;
  const size_t n = components_.size();
  // A pattern such as "" or "." has no components and matches nothing, not even the base.
  if (n == 0) return found;
  using States = std::vector<size_t>;
  // Adds the positions reached by letting "**" match no directory.
  auto close = [&](States states) {
    // The loop also visits the states it appends. The result is sorted and free of duplicates, so
    // n, if present, is last, which consider() relies on.
    for (size_t k = 0; k < states.size(); ++k)
      if (states[k] < n && components_[states[k]].kind == Component::Kind::AnyDirectories)
        states.push_back(states[k] + 1);
    std::sort(states.begin(), states.end());
    states.erase(std::unique(states.begin(), states.end()), states.end());
    return states;
  };
  auto advance = [&](const States& states, std::string_view name) {
    States next;
    for (size_t s : states) {
      const Component& c = components_[s];
      switch (c.kind) {
        case Component::Kind::Literal:
          if (name == c.literal) next.push_back(s + 1);
          break;
        case Component::Kind::Wildcard:
          if (c.glob->matches(name)) next.push_back(s + 1);
          break;
        // "**" takes the name and stays where it is; close() then adds the state after it.
        case Component::Kind::AnyDirectories: next.push_back(s); break;
      }
    }
    return close(std::move(next));
  };

  // Every directory is opened below the base by its path there, never through a
  // link, so a link swapped in for a directory cannot lead the listing out.
  struct Pending {
    std::string path;      // as shown: the base joined with `relative`
    std::string relative;  // below the base
    States states;         // closed, all below n
  };
  std::vector<Pending> pending;
  {
    States start = close({0});
    // The base itself is never a result: "**" starts as {0, 1} with n = 1, and the 1 is dropped.
    start.erase(std::remove(start.begin(), start.end(), n), start.end());
    pending.push_back({base, "", std::move(start)});
  }
  auto below = [](const std::string& relative, std::string_view name) {
    return relative.empty() ? std::string(name) : join_path(relative, name);
  };
  while (!pending.empty()) {
    Pending here = std::move(pending.back());
    pending.pop_back();
    auto consider = [&](std::string_view name, bool dir) {
      States next = advance(here.states, name);
      if (next.empty()) return;
      // A directory can both match and be searched further: with "**" it is reported, and the
      // states left after removing n go with it.
      const bool complete = next.back() == n;
      if (complete) next.pop_back();
      if (complete && (dir || !directories_only_)) found.push_back(join_path(here.path, name));
      if (dir && !next.empty())
        pending.push_back({join_path(here.path, name), below(here.relative, name), std::move(next)});
    };
    const bool literal_only = std::all_of(here.states.begin(), here.states.end(),
                                          [&](size_t s) { return components_[s].kind == Component::Kind::Literal; });
    // Looking names up needs no right to list the directory.
    FileDescriptor fd(open_directory_below(base_fd, here.relative, literal_only ? O_PATH : O_RDONLY));
    if (!fd) {
      if (!is_absence(errno) && errno != ELOOP) on_error(fmt::format("{}: {}", here.path, std::strerror(errno)));
      continue;
    }
    if (literal_only) {
      // Only named entries can match: look them up instead of listing.
      for (size_t s : here.states) {
        const std::string& name = components_[s].literal;
        // consider() advances all states on a name, so looking the same name up twice would report
        // it twice.
        if (std::any_of(here.states.begin(), here.states.end(),
                        [&](size_t t) { return t < s && components_[t].literal == name; }))
          continue;
        struct stat st {};
        if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (!is_absence(errno)) on_error(fmt::format("{}: {}", join_path(here.path, name), std::strerror(errno)));
          continue;
        }
        consider(name, S_ISDIR(st.st_mode));
      }
      continue;
    }
    // closedir() closes the descriptor given to fdopendir(), so the stream gets a duplicate and
    // `fd` stays open for the lookups in is_directory().
    const int listing_fd = ::dup(fd.get());
    DIR* dir = listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr;
    if (!dir) {
      on_error(fmt::format("{}: {}", here.path, std::strerror(errno)));
      if (listing_fd >= 0) ::close(listing_fd);
      continue;
    }
    errno = 0;
    while (dirent* d = ::readdir(dir)) {
      std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      consider(name, is_directory(fd.get(), d->d_name, d->d_type));
    }
    ::closedir(dir);
  }
  return found;
}

}  // namespace uruz::tools::walk
