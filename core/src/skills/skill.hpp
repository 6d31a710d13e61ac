// A skill: a named block of instructions for the model, written as Markdown with a
// YAML front matter (name, description, allowed-tools, disable-model-invocation,
// kind, tags, version). Immutable once made and shared by reference count; any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace uruz {

// The most of a skill file that is read: a longer file is no skill.
inline constexpr size_t kMaxSkillFileBytes = size_t{1} << 20;
// The longest front matter (name, description and the rest) that is parsed.
inline constexpr size_t kMaxSkillFrontMatterBytes = size_t{64} << 10;

// A skill file, or its front matter, longer than its bound.
class SkillFileTooLarge : public Error {
 public:
  using Error::Error;
};

enum class SkillKind { Instruction, Persona, Tool };

// "instruction", "persona", "tool".
std::string_view skill_kind_name(SkillKind kind);

// One entry of an allow-list: "tool(pattern)".
struct ToolPermission {
  std::string tool;
  std::string pattern;

  auto operator<=>(const ToolPermission&) const = default;
  // Nothing for a text without "(" or without a closing ")" after it.
  static std::optional<ToolPermission> parse(std::string_view text);
};

class Skill {
 public:
  std::string name;
  std::string description;
  std::optional<std::string> allowed_tools;  // the raw comma-separated text
  bool disable_model_invocation = false;
  SkillKind kind = SkillKind::Instruction;
  std::vector<std::string> tags;
  std::optional<std::string> version;
  std::string content;

  // The skill of a full text (front matter between the first two "---", then the
  // body); nothing for any defect, a front matter longer than
  // kMaxSkillFrontMatterBytes included.
  static std::optional<Skill> parse(std::string_view text);
  // Reads and parses a file; a nameless skill takes the file stem. Throws FileError
  // when the file cannot be read, is not a regular file or is not valid UTF-8,
  // SkillFileTooLarge for a file or front matter past its bound (reading no more of
  // the file than the bound), and Error "Failed to parse skill file".
  static Skill from_file(const std::filesystem::path& path);
  // The same for the file `relative` beneath the directory open as `dir_fd`
  // (links followed only while they stay beneath it); `path` names the file for
  // its stem.
  static Skill from_file_beneath(int dir_fd, const std::string& relative, const std::filesystem::path& path);

  std::set<ToolPermission> parse_allowed_tools() const;
  // True without entries; otherwise when an entry names the tool (ASCII case
  // ignored) with the pattern "*".
  bool is_tool_allowed(std::string_view tool) const;
};

using SkillPtr = std::shared_ptr<const Skill>;

}  // namespace uruz
