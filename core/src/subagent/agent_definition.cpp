/*
 * Produces agent definitions from two sources: a table of built-in agents, which the
 * `AgentRegistry` constructor registers, and the files of a directory. For the files,
 * `load_agents_from_dir` looks at each entry, reads it as text and hands it to the Markdown or
 * YAML parser, and both parsers build the result through `definition_from_node`. Loading only
 * returns the definitions; they become known to a registry through `register_agent`. The
 * registry's map is shared behind a lock, and lookups hand out copies.
 */
#include "subagent/agent_definition.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "error.hpp"
#include "file_io.hpp"
#include "json/json_node.hpp"
#include "json/json_read.hpp"
#include "json/yaml_node.hpp"
#include "log.hpp"
#include "text/unicode_space.hpp"
#include "utf8_text.hpp"

namespace uruz {

namespace fs = std::filesystem;

namespace {

const char* const kExplorePrompt =
    "You are an exploration agent focused on understanding codebases.\n\nYour task is to explore and understand the "
    "codebase structure, find relevant files,\nand gather information. You have read-only access to the "
    "filesystem.\n\nGuidelines:\n- Use glob to find files by pattern\n- Use grep to search for code patterns\n- Use "
    "read to examine file contents\n- Use ls to list directory contents\n- Be thorough but efficient in your "
    "exploration\n- Report your findings clearly and concisely\n\nYou cannot modify any files. Focus on gathering "
    "information and understanding.\n";
const char* const kPlanPrompt =
    "You are a planning agent focused on designing implementation approaches.\n\nYour task is to analyze "
    "requirements, explore the codebase, and create a detailed\nimplementation plan. You have read-only access to "
    "the filesystem.\n\nGuidelines:\n- Understand the existing codebase structure first\n- Identify files that need "
    "to be modified\n- Consider edge cases and potential issues\n- Create a step-by-step implementation plan\n- Be "
    "specific about what changes are needed\n\nYou cannot modify any files. Focus on creating a clear, actionable "
    "plan.\n";
const char* const kTitlePrompt =
    "Generate a concise title (5-10 words) for this conversation.\nThe title should capture the main topic or task "
    "being discussed.\nReturn only the title, no explanation.\n";
const char* const kSummaryPrompt =
    "Summarize the key points of this conversation.\nFocus on:\n- Main topics discussed\n- Decisions made\n- "
    "Important information shared\n- Outstanding questions or tasks\n\nKeep the summary concise but "
    "comprehensive.\n";

// One built-in agent as plain data. The table fills it by position, so the order of the fields
// here must match the order of the values in every row.
struct BuiltinRow {
  const char* name;
  AgentMode mode;
  bool hidden;
  uint64_t max_steps;
  // Rule texts, copied as they stand into the agent's permission policy by the registry's
  // constructor.
  std::vector<const char*> allow;
  std::vector<const char*> deny;
  const char* description;
  // Null when the agent has no prompt of its own, as for "general"; the definition's prompt then
  // stays unset.
  const char* prompt;
};

// Returns a new table on each call. The strings are literals and outlive it, so the pointers stay
// valid.
std::vector<BuiltinRow> builtin_rows() {
  return {
      {"explore",
       AgentMode::Subagent,
       false,
       20,
       {"read", "grep", "glob", "ls", "Bash(ls:*)", "Bash(cat:*)", "Bash(head:*)", "Bash(tail:*)", "Bash(find:*)",
        "Bash(wc:*)"},
       {"write", "edit", "task", "Bash(rm:*)", "Bash(mv:*)", "Bash(cp:*)"},
       "Fast codebase exploration agent. Use for searching files, reading code, and understanding codebase "
       "structure. Read-only operations only.",
       kExplorePrompt},
      {"general",
       AgentMode::Subagent,
       false,
       50,
       {"read", "write", "edit", "grep", "glob", "ls", "bash"},
       {"task"},
       "General-purpose agent for multi-step task execution. Can read, write, and execute commands. Cannot spawn "
       "subagents.",
       nullptr},
      {"plan",
       AgentMode::Primary,
       false,
       30,
       {"read", "grep", "glob", "ls"},
       {"write", "edit", "bash", "task"},
       "Planning agent for designing implementation approaches. Read-only access to explore codebase and create "
       "plans.",
       kPlanPrompt},
      {"title",
       AgentMode::Primary,
       true,
       1,
       {},
       {},
       "Generate a concise title for the session based on conversation content.",
       kTitlePrompt},
      {"summary",
       AgentMode::Primary,
       true,
       5,
       {"read"},
       {"write", "edit", "bash", "grep", "glob", "ls", "task"},
       "Summarize the session conversation for context compaction.",
       kSummaryPrompt},
  };
}

// The order matters: `definition_from_node` takes position 0 as primary and any other position as
// subagent.
constexpr std::string_view kModes[] = {"primary", "subagent"};

AgentModelConfig model_config_from_node(const JsonNode& node) {
  AgentModelConfig model;
  // Positions in this list are the values of `i` below: 0 is "model", 1 is "provider".
  json::read_record(node, json::RecordShape{"struct ModelConfig", {{"model"}, {"provider", json::Presence::Optional}}},
                    [&](size_t i, const JsonNode& v) {
                      if (i == 0) model.model = json::read_string(v);
                      if (i == 1) model.provider = json::read_optional<std::string>(&v, json::read_string);
                    });
  return model;
}

// A definition from its front-matter or YAML map; files default to mode primary.
AgentDefinition definition_from_node(const JsonNode& node) {
  AgentDefinition def;
  // Has to come before the record is read, because a "mode" in the file then overwrites it.
  def.mode = AgentMode::Primary;
  // The position of an entry is its case number in the switch below, so "mode" is case 2 and
  // "can_spawn_subagents" is case 9. New entries belong at the end, with a new case.
  json::RecordShape shape{"struct AgentDefinition",
                          {{"name"},
                           {"description"},
                           {"mode", json::Presence::Defaulted},
                           {"native", json::Presence::Defaulted},
                           {"hidden", json::Presence::Defaulted},
                           {"permissions", json::Presence::Defaulted},
                           {"model", json::Presence::Optional},
                           {"prompt", json::Presence::Optional},
                           {"max_steps", json::Presence::Optional},
                           {"can_spawn_subagents", json::Presence::Defaulted}}};
  json::read_record(node, shape, [&](size_t i, const JsonNode& v) {
    switch (i) {
      case 0: def.name = json::read_string(v); break;
      case 1: def.description = json::read_string(v); break;
      case 2: def.mode = json::read_variant_name(v, kModes) == 0 ? AgentMode::Primary : AgentMode::Subagent; break;
      case 3: def.native = json::read_bool(v); break;
      case 4: def.hidden = json::read_bool(v); break;
      case 5: def.permissions = permission_policy_from_json(v); break;
      case 6: def.model = json::read_optional<AgentModelConfig>(&v, model_config_from_node); break;
      case 7: def.prompt = json::read_optional<std::string>(&v, json::read_string); break;
      case 8: def.max_steps = json::read_optional<uint64_t>(&v, json::read_u64); break;
      case 9: def.can_spawn_subagents = json::read_bool(v); break;
      default: break;
    }
  });
  return def;
}

// Splits the text at the first two "---" marks: what lies between them is the YAML map, what
// follows is the prompt. For "---\nname: a\ndescription: b\n---\nHi" the marks are at 0 and 27, so
// the front part is the 24 characters from 3 and the body starts at 30, giving "Hi" once trimmed.
AgentDefinition parse_agent_md(std::string_view text) {
  size_t first = text.find("---");
  // Without a first mark `second` also becomes npos, so the single test below covers both missing
  // marks. The search starts three characters on, past the first mark.
  size_t second = first == std::string_view::npos ? first : text.find("---", first + 3);
  if (second == std::string_view::npos) throw Error("Invalid markdown format: missing YAML frontmatter");
  std::string_view front = text::trim_space(text.substr(first + 3, second - first - 3));
  std::string_view body = text::trim_space(text.substr(second + 3));
  AgentDefinition def;
  try {
    def = definition_from_node(parse_yaml(front));
  } catch (const JsonReadError& error) {
    // Turned into `Error`, the type `load_agents_from_dir` catches to skip one file and go on with
    // the next.
    throw Error(fmt::format("Failed to parse agent frontmatter: {}", error.what()));
  }
  // Catches a name that is present but empty. The name is the key in the registry.
  if (def.name.empty()) throw Error("Agent name is required");
  // A "prompt" in the front matter wins over the body, and an empty body leaves the prompt unset
  // instead of making it an empty string.
  if (!def.prompt && !body.empty()) def.prompt = std::string(body);
  return def;
}

// The whole text is one map, so the prompt can come only from its "prompt" key.
AgentDefinition parse_agent_yaml(std::string_view text) {
  AgentDefinition def;
  try {
    def = definition_from_node(parse_yaml(text));
  } catch (const JsonReadError& error) {
    throw Error(fmt::format("Failed to parse agent YAML: {}", error.what()));
  }
  if (def.name.empty()) throw Error("Agent name is required");
  return def;
}

// What the entry `name` of the directory open as `dir_fd` is, links followed while
// they stay inside the directory; nothing when it cannot be reached.
std::optional<struct stat> examine_entry(int dir_fd, const std::string& name) {
  // O_PATH gives a handle for `fstat` without opening the file for reading, so looking at a pipe
  // or a device has no effect on it.
  FileDescriptor fd(open_beneath(dir_fd, name.c_str(), O_PATH));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return std::nullopt;
  return st;
}

// The regular file `name` beneath `dir_fd` as UTF-8 text, or nothing. Opened
// non-blocking and checked on its own descriptor, so what is read is a regular file.
std::optional<std::string> read_agent_text(int dir_fd, const std::string& name) {
  // O_NONBLOCK keeps a named pipe from holding up the open, and O_NOCTTY keeps a terminal from
  // becoming the process's controlling one.
  FileDescriptor fd(open_beneath(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  // The type is checked again although the caller has already examined the entry, because the name
  // could lead to another file by now.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  try {
    std::string text = read_descriptor(fd.get());
    if (!utf8::is_valid(text)) return std::nullopt;
    return text;
  } catch (const FileError&) {
    return std::nullopt;
  }
}

}  // namespace

// Sets just the two texts. The mode keeps the struct's own initial value here, whereas definitions
// read from files start as primary.
AgentDefinition AgentDefinition::make(std::string name, std::string description) {
  AgentDefinition def;
  def.name = std::move(name);
  def.description = std::move(description);
  return def;
}

AgentRegistry::AgentRegistry() {
  // The built-in agents go through `register_agent` like others, so an agent registered later
  // under the name "plan" replaces the built-in one.
  for (const auto& row : builtin_rows()) {
    AgentDefinition def = AgentDefinition::make(row.name, row.description);
    def.mode = row.mode;
    // Marks the definition as one of the built-in agents. `model` and `can_spawn_subagents` are
    // not in the table and keep their initial values.
    def.native = true;
    def.hidden = row.hidden;
    def.max_steps = row.max_steps;
    for (const char* rule : row.allow) def.permissions.allow.emplace_back(rule);
    for (const char* rule : row.deny) def.permissions.deny.emplace_back(rule);
    if (row.prompt) def.prompt = row.prompt;
    register_agent(std::move(def));
  }
}

void AgentRegistry::register_agent(AgentDefinition definition) {
  log::debug("Registering agent: {}", definition.name);
  // Copied before the next statement moves the definition, since the name is needed as the key as
  // well.
  std::string name = definition.name;
  // The guard is a temporary that lasts to the end of the statement, so the lock covers the whole
  // insertion and is released right after it.
  write_or_recover(agents_)->insert_or_assign(std::move(name), std::move(definition));
}

std::optional<AgentDefinition> AgentRegistry::get(const std::string& name) const {
  // Named so that the lock is held until the definition has been copied into the result; the
  // iterator must not be used without it.
  auto guard = read_or_recover(agents_);
  auto it = guard->find(name);
  if (it == guard->end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> AgentRegistry::names() const {
  auto guard = read_or_recover(agents_);
  std::vector<std::string> out;
  // Hidden agents are listed too; a caller that wants to leave them out has to look at each
  // definition's `hidden`.
  for (const auto& [name, def] : *guard) out.push_back(name);
  return out;
}

// Does not fail as a whole over a bad file: an unreadable directory gives an empty list and a
// warning, an unreadable or malformed file is warned about and skipped. Two files with the same
// agent name both appear in the result, in the order of the directory listing, and registering
// them in that order lets the later one win.
std::vector<AgentDefinition> load_agents_from_dir(const fs::path& dir) {
  std::vector<AgentDefinition> out;
  FileDescriptor dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> names;
  try {
    // Thrown only to reach the handler below, so a failed open and a failed listing end the same
    // way.
    if (!dir_fd) throw FileError(std::strerror(errno), dir, errno);
    names = list_directory_names(dir_fd.get());
  } catch (const FileError&) {
    log::warn("Failed to read agent directory: {}", dir.string());
    return out;
  }
  for (const std::string& name : names) {
    const fs::path path = dir / name;
    // Looked up beneath the open directory, not by the full path; `path` serves for the extension
    // and the log.
    const auto st = examine_entry(dir_fd.get(), name);
    // Subdirectories and other non-regular entries are passed over silently. A file named just
    // ".md" is as well, since a leading dot does not begin an extension.
    if (!st || !S_ISREG(st->st_mode) || !path.has_extension()) continue;
    // Drops the dot, so "a.yaml" gives "yaml". The test above ensures there is at least the dot to
    // drop.
    const std::string ext = path.extension().string().substr(1);
    auto text = read_agent_text(dir_fd.get(), name);
    if (!text) {
      log::warn("Failed to read agent file: {}", path.string());
      continue;
    }
    // Comes after the read, so an unreadable file with another extension is warned about, while a
    // readable one is skipped without a word. The comparison is case-sensitive: "A.MD" is not
    // loaded.
    if (ext != "md" && ext != "yaml" && ext != "yml") continue;
    try {
      AgentDefinition def = ext == "md" ? parse_agent_md(*text) : parse_agent_yaml(*text);
      log::debug("Loaded agent '{}' from {}", def.name, path.string());
      out.push_back(std::move(def));
    } catch (const Error& error) {
      log::warn("Failed to parse agent file {}: {}", path.string(), error.message());
    }
  }
  return out;
}

}  // namespace uruz
