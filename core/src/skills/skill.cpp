/*
 * Turns Markdown text with a YAML front matter into a Skill and answers which tools the skill's
 * allow-list permits. A load from disk opens the file beneath a directory descriptor, checks its
 * type, size and encoding, and then hands the text to Skill::parse, which splits it at the
 * separators and has the front matter fill the fields. parse reports a defect as nullopt, while
 * the file loaders throw. The allow-list stays raw text in the skill and is split anew on each
 * query, so no parsed copy has to be kept in step.
 */
#include "skills/skill.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <yaml-cpp/yaml.h>

#include "file_io.hpp"
#include "text/unicode_space.hpp"
#include "utf8_text.hpp"

namespace uruz {

namespace {

constexpr std::string_view kSeparator = "---";

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// yaml-cpp gives a quoted scalar the tag "!", so a quoted "true" counts as a string and yields
// nothing, as does a plain yes.
std::optional<bool> yaml_bool(const YAML::Node& node) {
  if (!node.IsScalar() || node.Tag() == "!") return std::nullopt;
  const std::string& text = node.Scalar();
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  return std::nullopt;
}

bool yaml_null(const YAML::Node& node) { return node.IsNull(); }

// Fills the skill's fields from the front matter; false for any defect.
bool read_front_matter(const YAML::Node& doc, Skill& skill) {
  if (!doc.IsMap()) return false;
  std::set<std::string> seen;
  for (const auto& entry : doc) {
    if (!entry.first.IsScalar()) continue;
    const std::string key = entry.first.Scalar();
    const YAML::Node& value = entry.second;
    // A repeated key refuses the whole text, even a key that is otherwise ignored, so no value
    // silently wins over another.
    if (!seen.insert(key).second) return false;
    if (key == "name" || key == "description") {
      // A bare "name:" is a null node and leaves the text empty; from_file_beneath then puts the
      // file stem in place of an empty name.
      std::string text;
      if (value.IsScalar()) {
        text = value.Scalar();
      } else if (!yaml_null(value)) {
        return false;
      }
      (key == "name" ? skill.name : skill.description) = text;
    } else if (key == "allowed-tools" || key == "version") {
      // Unlike the name, null stays distinct from an empty string here: a bare "allowed-tools:"
      // leaves nullopt, the same as a skill that never mentions the key.
      std::optional<std::string> text;
      if (value.IsScalar()) {
        text = value.Scalar();
      } else if (!yaml_null(value)) {
        return false;
      }
      (key == "version" ? skill.version : skill.allowed_tools) = text;
    } else if (key == "disable-model-invocation") {
      auto flag = yaml_bool(value);
      if (!flag) return false;
      skill.disable_model_invocation = *flag;
    } else if (key == "kind") {
      if (!value.IsScalar()) return false;
      const std::string& text = value.Scalar();
      if (text == "instruction") {
        skill.kind = SkillKind::Instruction;
      } else if (text == "persona") {
        skill.kind = SkillKind::Persona;
      } else if (text == "tool") {
        skill.kind = SkillKind::Tool;
      } else {
        return false;
      }
    } else if (key == "tags") {
      if (!value.IsSequence()) return false;
      for (const auto& item : value) {
        if (!item.IsScalar()) return false;
        skill.tags.push_back(item.Scalar());
      }
    }
  }
  return true;
}

struct SkillText {
  std::string_view front;  // between the first two separators
  std::string_view body;   // after the second
};

// The pieces of a skill text; nothing without two separators.
std::optional<SkillText> split_skill_text(std::string_view text) {
  size_t first = text.find(kSeparator);
  if (first == std::string_view::npos) return std::nullopt;
  // For "---\nname: a\n---\nHi" first is 0 and second is 12, so front is the 9 bytes from offset 3
  // and body starts at 15. Both are views into the caller's text, which must outlive them.
  size_t second = text.find(kSeparator, first + kSeparator.size());
  if (second == std::string_view::npos) return std::nullopt;
  return SkillText{text.substr(first + kSeparator.size(), second - first - kSeparator.size()),
                   text.substr(second + kSeparator.size())};
}

}  // namespace

std::string_view skill_kind_name(SkillKind kind) {
  switch (kind) {
    case SkillKind::Instruction: return "instruction";
    case SkillKind::Persona: return "persona";
    case SkillKind::Tool: return "tool";
  }
  return "instruction";
}

std::optional<ToolPermission> ToolPermission::parse(std::string_view text) {
  text = text::trim_space(text);
  size_t open = text.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  // Taking the first "(" and the last ")" keeps inner parentheses in the pattern: "Bash(a (b))"
  // gives tool "Bash" and pattern "a (b)". In ")(" the closing one comes first, so the text is
  // refused.
  size_t close = text.rfind(')');
  if (close == std::string_view::npos || close <= open) return std::nullopt;
  return ToolPermission{std::string(text::trim_space(text.substr(0, open))),
                        std::string(text::trim_space(text.substr(open + 1, close - open - 1)))};
}

std::optional<Skill> Skill::parse(std::string_view text) {
  auto parts = split_skill_text(text);
  if (!parts) return std::nullopt;
  const std::string_view front = text::trim_space(parts->front);
  const std::string_view body = text::trim_space(parts->body);
  // The bound applies to the trimmed front matter and is checked before the YAML parser sees it,
  // so an oversized one costs no parsing.
  if (front.size() > kMaxSkillFrontMatterBytes) return std::nullopt;
  Skill skill;
  try {
    // yaml-cpp throws on malformed input. An empty front matter loads as a null node instead,
    // which read_front_matter refuses because it is not a map.
    YAML::Node doc = YAML::Load(std::string(front));
    if (!read_front_matter(doc, skill)) return std::nullopt;
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
  skill.content = std::string(body);
  return skill;
}

Skill Skill::from_file(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  // A bare file name has an empty parent, and open() fails on an empty path, so the current
  // directory stands in.
  if (parent.empty()) parent = ".";
  FileDescriptor dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throw FileError(std::strerror(errno), path, errno);
  return from_file_beneath(dir.get(), path.filename().string(), path);
}

Skill Skill::from_file_beneath(int dir_fd, const std::string& relative, const std::filesystem::path& path) {
  // Non-blocking, so a named pipe or a device under a skill name never holds the load.
  FileDescriptor fd(open_beneath(dir_fd, relative.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!fd) throw FileError(std::strerror(errno), path, errno);
  struct stat st {};
  // The type is taken from the open descriptor, not from the path, so the file checked is the one
  // read below even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) throw FileError(std::strerror(errno), path, errno);
  if (S_ISDIR(st.st_mode)) throw FileError(std::strerror(EISDIR), path, EISDIR);
  if (!S_ISREG(st.st_mode)) throw FileError(fmt::format("not a regular file: {}", file_kind_text(st.st_mode)), path);
  bool more = false;
  std::string text = read_descriptor(fd.get(), kMaxSkillFileBytes, &more);
  if (more) throw SkillFileTooLarge(fmt::format("skill file larger than {} bytes", kMaxSkillFileBytes));
  if (!utf8::is_valid(text)) throw FileError("stream did not contain valid UTF-8", path);
  // parse would refuse this too, but with a plain nullopt. Testing it first gives the caller the
  // distinct type, which load_from_dir logs as a warning rather than at debug level.
  if (auto parts = split_skill_text(text); parts && text::trim_space(parts->front).size() > kMaxSkillFrontMatterBytes)
    throw SkillFileTooLarge(fmt::format("skill front matter larger than {} bytes", kMaxSkillFrontMatterBytes));
  auto skill = parse(text);
  if (!skill) throw Error("Failed to parse skill file");
  // The stem of "review.md" is "review", and that of "x/SKILL.md" is "SKILL". File names on Linux
  // may hold arbitrary bytes, hence the lossy conversion.
  if (skill->name.empty()) skill->name = utf8::to_lossy(path.stem().string());
  return std::move(*skill);
}

std::set<ToolPermission> Skill::parse_allowed_tools() const {
  std::set<ToolPermission> entries;
  if (!allowed_tools) return entries;
  std::string_view rest = *allowed_tools;
  while (true) {
    size_t comma = rest.find(',');
    // Without a further comma the count is npos, so substr takes the whole remainder. A piece that
    // does not parse, such as the empty one after a trailing comma, is dropped.
    if (auto entry = ToolPermission::parse(rest.substr(0, comma))) entries.insert(std::move(*entry));
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return entries;
}

bool Skill::is_tool_allowed(std::string_view tool) const {
  auto entries = parse_allowed_tools();
  if (entries.empty()) return true;
  // An entry with a narrower pattern does not allow the tool but still counts as an entry: with
  // "Bash(git)" alone, Bash is refused and so is everything else.
  for (const auto& entry : entries)
    if (entry.pattern == "*" && ascii_iequal(entry.tool, tool)) return true;
  return false;
}

}  // namespace uruz
