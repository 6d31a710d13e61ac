#include "tools/builtin/read.hpp"

#include <fmt/format.h>

#include "tools/builtin/args.hpp"
#include "tools/builtin/schema.hpp"
#include "tools/builtin/text_file.hpp"
#include "tools/file_lines.hpp"
#include "tools/path_permissions.hpp"

namespace uruz {

namespace {

constexpr uint64_t kDefaultLineLimit = 2000;
constexpr size_t kLineCut = 2000;
// What is read past the size a file had when opened: a file that goes on beyond it
// (a pseudo-file of the system, which tells no size, or one that never ends) is
// read no further, so a call ends whatever the file.
constexpr uint64_t kReadPastSize = uint64_t{16} << 20;

struct WindowRead {
  bool ok = false;
  std::string text;  // the numbered lines, or the failure text
};

// The window of lines [offset, offset + limit) of the file, formatted; the file is
// read line by line, so memory holds the window and no more of it.
WindowRead read_window(const std::filesystem::path& workspace, const std::string& file_path, uint64_t offset,
                       uint64_t limit, const OpenedCheck& check) {
  std::string error;
  auto file = open_workspace_text(workspace, file_path, error, check);
  if (!file) return {false, std::move(error)};
  const uint64_t window_end = offset > UINT64_MAX - limit ? UINT64_MAX : offset + limit;
  std::string out;
  uint64_t count = 0;
  const uint64_t stop_at = file->size > UINT64_MAX - kReadPastSize ? UINT64_MAX : file->size + kReadPastSize;
  bool stopped = false;
  try {
    FileLines lines(file->fd.get(), true);
    lines.stop_at(stop_at);
    while (count < window_end) {
      auto line = lines.next(kLineCut);
      if (!line) break;
      if (count >= offset) fmt::format_to(std::back_inserter(out), "{:>6}\t{}\n", line->number, line->text);
      ++count;
    }
    count += lines.count_rest();
    stopped = lines.stopped();
  } catch (const FileError& e) {
    return {false, read_failure_text(FileError(e.what(), file->path))};
  }
  // The lines counted are those of the bytes read; how many follow is not known.
  if (stopped && offset >= count)
    return {false, fmt::format("Offset {} exceeds the {} lines read (reading stopped after {} bytes; the file goes "
                               "on)",
                               offset, count, stop_at)};
  if (stopped) {
    fmt::format_to(std::back_inserter(out),
                   "\n... (reading stopped after {} bytes; the file goes on, its further lines are not shown or "
                   "counted)\n",
                   stop_at);
    return {true, std::move(out)};
  }
  if (count > 0 && offset >= count)
    return {false, fmt::format("Offset {} exceeds file length ({} lines)", offset, count)};
  if (window_end < count)
    fmt::format_to(std::back_inserter(out), "\n... ({} more lines not shown, use offset/limit to read more)\n",
                   count - std::min(count, window_end));
  return {true, std::move(out)};
}

}  // namespace

std::string ReadTool::name() const { return "read"; }

std::string ReadTool::description() const { return "Read the contents of a text file. Returns line-numbered output."; }

Json ReadTool::parameters() const {
  return tool_schema::object(
      {
          {"file_path", "string",
           "Required. Path to the file to read, absolute or relative to the workspace. Always provide this exact "
           "field name: 'file_path'."},
          {"offset", "integer", "Optional. Line number to start reading from. 0-indexed. Default: 0."},
          {"limit", "integer", "Optional. Maximum number of lines to read. Default: 2000."},
      },
      {"file_path"},
      Json::array(
          {Json{{"file_path", "src/main.rs"}}, Json{{"file_path", "src/main.rs"}, {"offset", 40}, {"limit", 80}}}));
}

asio::awaitable<ToolOutput> ReadTool::execute(Json args, ToolContext ctx) {
  auto file_path = tool_args::string_arg(args, "file_path");
  if (!file_path) co_return ToolOutput::error(tool_args::required_text("file_path"));
  uint64_t offset = tool_args::whole_number_arg(args, "offset").value_or(0);
  uint64_t limit = tool_args::whole_number_arg(args, "limit").value_or(kDefaultLineLimit);

  // The job holds the workspace path and the rules of what it opens: nothing else
  // of the call's context (its event senders) outlives a call given up while the
  // job still runs.
  auto job = [workspace = ctx.workspace, path = *file_path, offset, limit,
              check = opened_check(ctx.opened_path_rules, name(), Json{{"file_path", *file_path}})] {
    return read_window(workspace, path, offset, limit, check);
  };
  WindowRead read = co_await runtime::spawn_blocking(std::move(job));
  co_return read.ok ? ToolOutput::ok(std::move(read.text)) : ToolOutput::error(std::move(read.text));
}

}  // namespace uruz
