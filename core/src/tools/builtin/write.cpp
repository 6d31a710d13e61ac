#include "tools/builtin/write.hpp"

#include <fmt/format.h>

#include "path_rules.hpp"
#include "tools/builtin/args.hpp"
#include "tools/builtin/schema.hpp"
#include "tools/git_directory.hpp"
#include "tools/path_permissions.hpp"
#include "tools/workspace_file.hpp"

namespace uruz {

namespace fs = std::filesystem;

namespace {

size_t count_lines(const std::string& text) {
  size_t n = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') ++n;
  return n;
}

struct WriteOutcome {
  bool ok = false;
  std::string text;  // the summary, or the failure text
  std::optional<std::string> before;
};

// The refusal of a path that leads into a git directory, before anything is made
// on its way; the write itself is judged again on what it reaches.
std::optional<std::string> git_directory_refused(const fs::path& workspace, const std::string& file_path) {
  try {
    return git_directory_refusal(workspace, reached_path(workspace, file_path));
  } catch (const PathRuleError&) {
    return std::nullopt;  // the walk that makes the parents says why
  }
}

WriteOutcome write_file(const fs::path& workspace, const std::string& file_path, const std::string& content,
                        const OpenedCheck& check) {
  fs::path target = fs::path(file_path).is_absolute() ? fs::path(file_path) : workspace / file_path;
  if (auto refused = git_directory_refused(workspace, file_path)) return {false, std::move(*refused), {}};
  // The parent directories are walked and made beneath the workspace, one after the
  // other, so a link swapped in on the way cannot lead the making out.
  ParentDirectory parent;
  try {
    parent = open_parent_directory(workspace, file_path);
  } catch (const PathRuleError& e) {
    return {false, fmt::format("Failed to resolve path: {}", e.what()), {}};
  } catch (const FileError& e) {
    return {false, fmt::format("Failed to create parent directories for {}: {}", target.string(), e.what()), {}};
  }
  const fs::path& resolved = parent.path;
  std::optional<std::string> before;
  try {
    before = read_text_file_in_workspace(workspace, resolved.string());
  } catch (const std::exception&) {
    // No file yet, or not text: the metadata then has no previous text.
  }
  try {
    replace_file_in_workspace(workspace, resolved.string(), content, check);
  } catch (const AccessRefused& e) {
    return {false, e.what(), {}};
  } catch (const FileError& e) {
    return {false, fmt::format("Failed to write file {}: {}", resolved.string(), e.what()), {}};
  }
  return {true, fmt::format("Wrote {} bytes ({} lines) to {}", content.size(), count_lines(content), resolved.string()),
          std::move(before)};
}

}  // namespace

std::string WriteTool::name() const { return "write"; }

std::string WriteTool::description() const {
  return "Write content to a file. Creates the file and parent directories if they don't exist.";
}

Json WriteTool::parameters() const {
  return tool_schema::object(
      {
          {"file_path", "string",
           "Required. Path to the file to write. Always provide this exact field name: 'file_path'."},
          {"content", "string",
           "Required. Full content to write to the file. Always provide this exact field name: 'content'."},
      },
      {"file_path", "content"}, Json::array({Json{{"file_path", "notes.txt"}, {"content", "hello world"}}}));
}

asio::awaitable<ToolOutput> WriteTool::execute(Json args, ToolContext ctx) {
  auto file_path = tool_args::string_arg(args, "file_path");
  if (!file_path) co_return ToolOutput::error(tool_args::required_text("file_path"));
  auto content = tool_args::string_arg(args, "content");
  if (!content) co_return ToolOutput::error(tool_args::required_text("content"));

  std::string path = *file_path, text = *content;
  // The job holds the workspace path and the rules of what it opens, not the call's
  // context and its senders.
  auto job = [workspace = ctx.workspace, path, text,
              check = opened_check(ctx.opened_path_rules, name(), Json{{"file_path", path}})] {
    return write_file(workspace, path, text, check);
  };
  WriteOutcome outcome = co_await runtime::spawn_blocking(std::move(job));
  if (!outcome.ok) co_return ToolOutput::error(std::move(outcome.text));
  Json metadata{{"file_path", *file_path}, {"after", std::move(*content)}};
  if (outcome.before) metadata["before"] = std::move(*outcome.before);
  co_return ToolOutput::ok(std::move(outcome.text)).with_metadata(std::move(metadata));
}

}  // namespace uruz
