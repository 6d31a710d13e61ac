#include "tools/builtin/write.hpp"

#include <fmt/format.h>

#include <system_error>

#include "path_rules.hpp"
#include "tools/builtin/args.hpp"
#include "tools/builtin/schema.hpp"
#include "tools/workspace_file.hpp"

namespace uruz {

namespace fs = std::filesystem;

namespace {

size_t count_lines(const std::string& text) {
  size_t n = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') ++n;
  return n;
}

// Whether the target stays inside the workspace before anything is created: its
// nearest existing ancestor is inside and no ".." follows that ancestor.
bool target_confined(const fs::path& workspace, const fs::path& target) {
  fs::path existing = target;
  std::vector<fs::path> missing;
  std::error_code ec;
  while (!fs::exists(fs::symlink_status(existing, ec)) && existing.has_relative_path()) {
    missing.push_back(existing.filename());
    existing = existing.parent_path();
  }
  for (const auto& part : missing)
    if (part == "..") return false;
  fs::path canonical = fs::canonical(existing, ec);
  if (ec) {
    // A dangling link in the target's own place: judge its directory instead.
    canonical = fs::canonical(existing.parent_path(), ec);
    if (ec) return false;
  }
  return path_within(canonical, workspace);
}

struct WriteOutcome {
  bool ok = false;
  std::string text;  // the summary, or the failure text
  std::optional<std::string> before;
};

WriteOutcome write_file(const ToolContext& ctx, const std::string& file_path, const std::string& content) {
  fs::path target = fs::path(file_path).is_absolute() ? fs::path(file_path) : ctx.workspace / file_path;
  if (!target_confined(ctx.workspace, target))
    return {false, fmt::format("Failed to resolve path: Path escapes workspace: {}", file_path), {}};
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec)
      return {false, fmt::format("Failed to create parent directories for {}: {}", target.string(), ec.message()), {}};
  }
  fs::path resolved;
  try {
    resolved = ctx.resolve_path_for_write(file_path);
  } catch (const Error& e) {
    return {false, fmt::format("Failed to resolve path: {}", e.message()), {}};
  }
  std::optional<std::string> before;
  std::error_code ec;
  if (fs::exists(resolved, ec)) {
    try {
      before = read_text_file_in_workspace(ctx.workspace, resolved);
    } catch (const FileError&) {
      // Not text (or unreadable): the metadata then has no previous text.
    }
  }
  try {
    replace_file_in_workspace(ctx.workspace, resolved, content);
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
          {"file_path", "string", "Required. Path to the file to write. Always provide this exact field name: 'file_path'."},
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
  auto job = [ctx, path, text] { return write_file(ctx, path, text); };
  WriteOutcome outcome = co_await runtime::spawn_blocking(std::move(job));
  if (!outcome.ok) co_return ToolOutput::error(std::move(outcome.text));
  Json metadata{{"file_path", *file_path}, {"after", std::move(*content)}};
  if (outcome.before) metadata["before"] = std::move(*outcome.before);
  co_return ToolOutput::ok(std::move(outcome.text)).with_metadata(std::move(metadata));
}

}  // namespace uruz
