#include "tools/builtin/read.hpp"

#include <fmt/format.h>

#include "tools/builtin/args.hpp"
#include "tools/builtin/schema.hpp"
#include "tools/builtin/text_file.hpp"
#include "tools/builtin/text_lines.hpp"
#include "utf8_text.hpp"

namespace uruz {

namespace {
constexpr uint64_t kDefaultLimit = 2000;
constexpr size_t kLineCut = 2000;
}  // namespace

std::string ReadTool::name() const { return "read"; }

std::string ReadTool::description() const {
  return "Read the contents of a text file. Returns line-numbered output.";
}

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
      Json::array({Json{{"file_path", "src/main.rs"}}, Json{{"file_path", "src/main.rs"}, {"offset", 40}, {"limit", 80}}}));
}

asio::awaitable<ToolOutput> ReadTool::execute(Json args, ToolContext ctx) {
  auto file_path = tool_args::string_arg(args, "file_path");
  if (!file_path) co_return ToolOutput::error(tool_args::required_text("file_path"));
  uint64_t offset = tool_args::whole_number_arg(args, "offset").value_or(0);
  uint64_t limit = tool_args::whole_number_arg(args, "limit").value_or(kDefaultLimit);

  std::string path_arg = *file_path;
  auto job = [ctx, path_arg] { return read_workspace_text(ctx, path_arg); };
  TextFile read = co_await runtime::spawn_blocking(std::move(job));
  if (!read.ok()) co_return ToolOutput::error(read.error);

  auto lines = split_lines(read.text);
  uint64_t count = lines.size();
  if (count > 0 && offset >= count)
    co_return ToolOutput::error(fmt::format("Offset {} exceeds file length ({} lines)", offset, count));
  uint64_t window_end = offset > UINT64_MAX - limit ? UINT64_MAX : offset + limit;
  uint64_t end = std::min(count, window_end);

  std::string out;
  for (uint64_t i = offset; i < end; ++i) {
    std::string_view line = lines[i];
    if (line.size() > kLineCut) line = line.substr(0, utf8::floor_char_boundary(line, kLineCut));
    fmt::format_to(std::back_inserter(out), "{:>6}\t{}\n", i + 1, line);
  }
  if (window_end < count)
    fmt::format_to(std::back_inserter(out), "\n... ({} more lines not shown, use offset/limit to read more)\n",
                   count - end);
  co_return ToolOutput::ok(std::move(out));
}

}  // namespace uruz
