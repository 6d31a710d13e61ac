/*
 * Keeps skills in a map by name, fills it from the built-ins or a directory tree, and derives from
 * it the system-prompt listing and the tool allow-list decision. A directory load walks the tree
 * into sorted candidates, parses them one by one and registers them through the validator, so a
 * later path replaces an earlier skill of the same name. The map, the validator and the scorer
 * each sit behind their own lock. Lookups hand out shared pointers, so a skill stays valid for its
 * holder after it has been replaced.
 */
#include "skills/skill_registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "error.hpp"
#include "file_io.hpp"
#include "log.hpp"
#include "skills/builtin/builtin_skills.hpp"
#include "utf8_text.hpp"

namespace uruz {

namespace fs = std::filesystem;

std::string_view validation_error_kind_name(ValidationErrorKind kind) {
  switch (kind) {
    case ValidationErrorKind::InvalidName: return "InvalidName";
    case ValidationErrorKind::ContentTooLarge: return "ContentTooLarge";
    case ValidationErrorKind::DangerousTools: return "DangerousTools";
    case ValidationErrorKind::ReservedName: return "ReservedName";
    case ValidationErrorKind::PromptInjection: return "PromptInjection";
  }
  return "InvalidName";
}

// The base class is initialised before the members, so the text is formatted while the message
// parameter is still intact; the move into the member comes afterwards.
SkillValidationError::SkillValidationError(ValidationErrorKind kind, std::string message)
    : std::runtime_error(fmt::format("{}: {}", validation_error_kind_name(kind), message)),
      kind(kind),
      message(std::move(message)) {}

std::shared_ptr<SkillRegistry> SkillRegistry::with_builtins() {
  auto registry = std::make_shared<SkillRegistry>();
  for (auto& skill : builtin_skills()) registry->register_unchecked(std::move(skill));
  return registry;
}

void SkillRegistry::register_skill(SkillPtr skill) {
  {
    // The read lock is held while the validator runs, so set_validator waits for it, and a
    // validator that called set_validator on this registry would block itself. The scope ends the
    // lock before the map is written. A throw from validate leaves before the insertion.
    auto validator = read_or_recover(validator_);
    if (*validator) (*validator)->validate(*skill);
  }
  register_unchecked(std::move(skill));
}

// Applies to later registrations; skills already in the map are not checked again. A null pointer
// turns validation off.
void SkillRegistry::set_validator(std::shared_ptr<const SkillValidator> validator) {
  *write_or_recover(validator_) = std::move(validator);
}

void SkillRegistry::set_scorer(std::shared_ptr<const SkillScorer> scorer) {
  *write_or_recover(scorer_) = std::move(scorer);
}

void SkillRegistry::register_unchecked(SkillPtr skill) {
  // The key is a copy, made before the write lock is taken and before the pointer is moved into
  // the map.
  std::string name = skill->name;
  write_or_recover(skills_)->insert_or_assign(std::move(name), std::move(skill));
}

std::optional<SkillPtr> SkillRegistry::get(const std::string& name) const {
  auto guard = read_or_recover(skills_);
  auto it = guard->find(name);
  if (it == guard->end()) return std::nullopt;
  return it->second;
}

// A snapshot in name order, the order of the map; later registrations do not change it.
std::vector<SkillPtr> SkillRegistry::all() const {
  auto guard = read_or_recover(skills_);
  std::vector<SkillPtr> out;
  for (const auto& [name, skill] : *guard) out.push_back(skill);
  return out;
}

std::vector<SkillPtr> SkillRegistry::by_kind(SkillKind kind) const {
  auto guard = read_or_recover(skills_);
  std::vector<SkillPtr> out;
  for (const auto& [name, skill] : *guard)
    if (skill->kind == kind) out.push_back(skill);
  return out;
}

// The three members are copied under separate locks, one after another, so a change made on
// another thread in between may show in one and not in another. Later registrations in either
// registry do not reach the other.
std::shared_ptr<SkillRegistry> SkillRegistry::fork() const {
  auto copy = std::make_shared<SkillRegistry>();
  *write_or_recover(copy->skills_) = *read_or_recover(skills_);
  *write_or_recover(copy->validator_) = *read_or_recover(validator_);
  *write_or_recover(copy->scorer_) = *read_or_recover(scorer_);
  return copy;
}

namespace {

using DirectoryId = std::pair<dev_t, ino_t>;

// One file found below the root: its full path for sorting and messages, and its
// path relative to the root, through which it is opened.
struct Candidate {
  fs::path path;
  std::string relative;
};

// A walk of one skill tree. Everything is opened beneath the root's descriptor, so
// links are followed while they stay inside the tree; each directory is entered
// once (by device and inode), so a link back up ends instead of repeating the tree.
class CandidateWalk {
 public:
  CandidateWalk(const fs::path& root, int root_fd) : root_(root), root_fd_(root_fd) {}

  std::vector<Candidate> run() {
    struct stat st {};
    // The root counts as entered from the start, so a link inside the tree that leads back to it
    // is not walked again.
    if (::fstat(root_fd_, &st) == 0) seen_.insert({st.st_dev, st.st_ino});
    visit(".", root_);
    // Paths compare component by component, so "a/z.md" comes before "a.md", although "." sorts
    // before "/" as a byte. The order decides which of two skills with one name survives a load.
    std::sort(out_.begin(), out_.end(), [](const Candidate& a, const Candidate& b) { return a.path < b.path; });
    // A SKILL.md is normally found twice, once as its directory's marker and once as a ".md" file
    // when that directory is listed. Sorting has made the two neighbours, as std::unique needs.
    out_.erase(
        std::unique(out_.begin(), out_.end(), [](const Candidate& a, const Candidate& b) { return a.path == b.path; }),
        out_.end());
    return std::move(out_);
  }

 private:
  // What `relative` is, links followed beneath the root; nothing when it cannot be
  // reached (a dangling link, a link out of the tree).
  std::optional<struct stat> examine(const std::string& relative) const {
    // O_PATH identifies the file without opening it for reading, so no read permission on it is
    // needed and a named pipe does not block.
    FileDescriptor fd(open_beneath(root_fd_, relative.c_str(), O_PATH));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return std::nullopt;
    return st;
  }

  void visit(const std::string& relative, const fs::path& dir) {
    std::vector<std::string> names;
    // One unreadable directory ends the whole walk with an Error; what was found until then is not
    // returned.
    try {
      FileDescriptor fd(open_beneath(root_fd_, relative.c_str(), O_RDONLY | O_DIRECTORY));
      if (!fd) throw FileError(std::strerror(errno), dir, errno);
      names = list_directory_names(fd.get());
    } catch (const FileError& error) {
      throw Error(error.what()).context(fmt::format("Failed to read directory: {}", dir.string()));
    }
    // Sorting makes the walk repeatable: of several names for one directory, the same one is
    // entered each time, whatever order the file system lists them in.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string child = relative == "." ? name : relative + "/" + name;
      const auto st = examine(child);
      if (st && S_ISDIR(st->st_mode)) {
        const std::string marker = child + "/SKILL.md";
        const auto marker_st = examine(marker);
        // Tested even when the directory has been entered under another name. With a link b to
        // directory a, "b/SKILL.md" is still a candidate, while the other files of a are listed
        // under a alone.
        if (marker_st && S_ISREG(marker_st->st_mode)) out_.push_back({dir / name / "SKILL.md", marker});
        // The identity is recorded before the descent, so a link cycle meets its own directory as
        // already seen and stops.
        if (seen_.insert({st->st_dev, st->st_ino}).second) visit(child, dir / name);
      } else if (size_t dot = name.rfind('.'); dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "md") {
        // The type is not checked here, so a dangling link or a pipe named "x.md" is listed too;
        // from_file_beneath refuses it when it is loaded. A file named just ".md" is left out by
        // the dot test.
        out_.push_back({dir / name, child});
      }
    }
  }

  const fs::path& root_;
  int root_fd_;
  std::set<DirectoryId> seen_;
  std::vector<Candidate> out_;
};

// The root directory, or nothing when it cannot be examined at all. Throws Error
// "Path is not a directory: {}".
FileDescriptor open_root(const fs::path& dir) {
  // Opened without O_DIRECTORY so that a plain file can be told from a missing path: the file
  // throws below, while the missing path gives an empty descriptor and load_from_dir returns 0.
  FileDescriptor fd(::open(dir.c_str(), O_PATH | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return FileDescriptor();
  if (!S_ISDIR(st.st_mode)) throw Error(fmt::format("Path is not a directory: {}", dir.string()));
  return fd;
}

}  // namespace

std::vector<fs::path> SkillRegistry::collect_skill_candidates(const fs::path& dir) {
  // With O_DIRECTORY, a missing path and a plain file both fail here and throw, unlike in
  // load_from_dir.
  FileDescriptor root(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) throw Error(std::strerror(errno)).context(fmt::format("Failed to read directory: {}", dir.string()));
  std::vector<fs::path> out;
  for (auto& candidate : CandidateWalk(dir, root.get()).run()) out.push_back(std::move(candidate.path));
  return out;
}

size_t SkillRegistry::load_from_dir(const fs::path& dir) {
  FileDescriptor root = open_root(dir);
  if (!root) return 0;
  size_t count = 0;
  for (const auto& candidate : CandidateWalk(dir, root.get()).run()) {
    Skill skill;
    try {
      skill = Skill::from_file_beneath(root.get(), candidate.relative, candidate.path);
    } catch (const SkillFileTooLarge& error) {
      // Worth a warning, since the file was probably meant as a skill; an ordinary ".md" file
      // without front matter ends in the debug log below.
      log::warn("Skipped {}: {}", candidate.path.string(), error.what());
      continue;
    } catch (const std::exception& error) {
      log::debug("Skipped {}: {}", candidate.path.string(), error.what());
      continue;
    }
    if (get(skill.name))
      log::warn(
          "Duplicate skill name encountered during directory load — overriding previous definition skill={} path={}",
          skill.name, candidate.path.string());
    try {
      // The skill is moved from here on, so the handler names the file by its path and not by the
      // skill's name.
      register_skill(std::make_shared<const Skill>(std::move(skill)));
    } catch (const SkillValidationError& error) {
      log::warn("Skill validation failed for {}: {}", candidate.path.string(), error.what());
      continue;
    }
    // Counts registrations, not distinct names: two files that both define "a" add 2, though one
    // skill remains.
    ++count;
  }
  return count;
}

namespace {

// What the listing carries of a skill's name and description at most: a longer
// one is cut at a character boundary and ends in "…".
constexpr size_t kListedName = 256;
// Both limits are in bytes and do not include the "…", which adds 3 bytes of its own.
constexpr size_t kListedDescription = 1024;

std::string listed(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // If a two-byte character fills bytes 255 and 256, a limit of 256 would split it, so the cut
  // moves back to 255 and the result is 258 bytes long.
  return std::string(text.substr(0, utf8::floor_char_boundary(text, limit))) + "\xE2\x80\xA6";
}

}  // namespace

std::string SkillRegistry::to_system_prompt() const {
  // Both locks are held until the text is built, and the scorer is called under them; it must not
  // register skills or set a scorer on this registry, or it would wait for itself.
  auto guard = read_or_recover(skills_);
  auto scorer = read_or_recover(scorer_);
  std::string items;
  for (const auto& [name, skill] : *guard) {
    if (skill->kind == SkillKind::Persona) continue;
    if (*scorer && (*scorer)->should_disable(skill->name)) continue;
    items +=
        fmt::format("- **{}**: {}\n", listed(skill->name, kListedName), listed(skill->description, kListedDescription));
  }
  // Without a listed skill the heading is left out as well, so the caller gets an empty string
  // rather than an empty section.
  if (items.empty()) return {};
  return "# Available Skills\n\nThe following skills are available. Their full instructions will be provided when "
         "relevant.\n\n\n" +
         items;
}

bool SkillRegistry::is_tool_allowed(const std::string& tool) const {
  // Works on a snapshot, so the lists are parsed after the map's lock is released. Lists of
  // persona and tool skills have no say.
  const auto skills = by_kind(SkillKind::Instruction);
  // Only when some instruction skill restricts tools does any of them decide; one
  // without a list allows every tool.
  const bool restricted =
      std::any_of(skills.begin(), skills.end(), [](const SkillPtr& s) { return s->allowed_tools.has_value(); });
  if (!restricted) return true;
  // One permission is enough: with one skill listing "Bash(*)" and another listing "Read(*)", both
  // tools pass and Write does not. A third instruction skill without a list would let Write
  // through too.
  return std::any_of(skills.begin(), skills.end(), [&](const SkillPtr& s) { return s->is_tool_allowed(tool); });
}

}  // namespace uruz
