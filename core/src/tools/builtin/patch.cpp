#include "tools/builtin/patch.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "text/unicode_space.hpp"
#include "tools/builtin/args.hpp"
#include "tools/builtin/schema.hpp"
#include "tools/builtin/text_file.hpp"
#include "tools/builtin/text_lines.hpp"
#include "tools/workspace_file.hpp"

namespace uruz {

namespace {

// One line of a hunk's body.
struct HunkLine {
  enum class Kind { Context, Removed, Added };
  Kind kind;
  std::string text;
};

struct Hunk {
  uint64_t old_start = 0;
  std::vector<HunkLine> lines;  // in diff order
};

class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool parse_u64(std::string_view text, uint64_t& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

uint64_t parse_header(std::string_view header) {
  std::string_view rest = header.substr(2);
  size_t close = rest.find("@@");
  if (close == std::string_view::npos) throw ParseError(fmt::format("Invalid hunk header: {}", header));
  std::string_view range = text::trim_space(rest.substr(0, close));
  if (range.empty()) throw ParseError(fmt::format("Invalid hunk header: {}", header));
  std::string_view first = range.substr(0, range.find_first_of(" \t"));
  if (first.front() != '-') throw ParseError(fmt::format("Invalid old range in hunk header: {}", header));
  std::string_view start =
      first.substr(1, first.find(',') == std::string_view::npos ? std::string_view::npos : first.find(',') - 1);
  uint64_t value = 0;
  if (!parse_u64(start, value)) throw ParseError(fmt::format("Invalid old start line in hunk header: {}", header));
  return value;
}

std::vector<Hunk> parse_diff(std::string_view diff) {
  std::vector<Hunk> hunks;
  for (std::string_view line : split_lines(diff)) {
    if (line.size() >= 2 && line.starts_with("@@")) {
      hunks.push_back(Hunk{parse_header(line), {}});
      continue;
    }
    if (hunks.empty()) continue;  // file headers and anything else before the first hunk
    auto& body = hunks.back().lines;
    if (line.empty()) {
      body.push_back({HunkLine::Kind::Context, ""});
    } else if (line.front() == ' ') {
      body.push_back({HunkLine::Kind::Context, std::string(line.substr(1))});
    } else if (line.front() == '+') {
      body.push_back({HunkLine::Kind::Added, std::string(line.substr(1))});
    } else if (line.front() == '-') {
      body.push_back({HunkLine::Kind::Removed, std::string(line.substr(1))});
    } else {
      body.push_back({HunkLine::Kind::Context, std::string(line)});
    }
  }
  if (hunks.empty()) throw ParseError("No @@ hunk headers found in diff");
  return hunks;
}

// Where the hunk's old side (its context and removed lines, in order) stands in
// `lines`: the match nearest to `start`, searched outwards, lines compared with
// surrounding white space ignored.
std::optional<size_t> find_block(const std::vector<std::string>& lines, const std::vector<std::string_view>& block,
                                 size_t start) {
  if (block.size() > lines.size()) return std::nullopt;
  size_t last = lines.size() - block.size();
  auto matches = [&](size_t at) {
    for (size_t i = 0; i < block.size(); ++i)
      if (text::trim_space(lines[at + i]) != text::trim_space(block[i])) return false;
    return true;
  };
  start = std::min(start, last);
  for (size_t d = 0; d <= std::max(start, last - start); ++d) {
    if (d <= last - start && matches(start + d)) return start + d;
    if (d > 0 && d <= start && matches(start - d)) return start - d;
  }
  return std::nullopt;
}

void apply_hunk(std::vector<std::string>& lines, const Hunk& hunk) {
  size_t start = hunk.old_start == 0 ? 0 : hunk.old_start - 1;
  std::vector<std::string_view> block;
  for (const auto& l : hunk.lines)
    if (l.kind != HunkLine::Kind::Added) block.push_back(l.text);

  size_t at;
  if (block.empty()) {
    at = std::min<size_t>(start, lines.size());
  } else {
    auto found = find_block(lines, block, start);
    if (!found)
      throw ParseError(fmt::format("Could not find the lines of the hunk near line {}: {}", start + 1,
                                   quoted_escaped(block.front())));
    at = *found;
  }
  // The file's own context lines are kept as they are; removed lines go, added
  // lines come in as written.
  std::vector<std::string> replacement;
  size_t old = at;
  for (const auto& l : hunk.lines) {
    switch (l.kind) {
      case HunkLine::Kind::Context: replacement.push_back(lines[old++]); break;
      case HunkLine::Kind::Removed: ++old; break;
      case HunkLine::Kind::Added: replacement.push_back(l.text); break;
    }
  }
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at), lines.begin() + static_cast<std::ptrdiff_t>(old));
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), replacement.begin(), replacement.end());
}

struct PatchOutcome {
  bool ok = false;
  std::string text;
};

PatchOutcome patch_file(const std::filesystem::path& workspace, const std::string& file_path, const std::string& diff) {
  TextFile file = read_workspace_text(workspace, file_path);
  if (!file.ok()) return {false, file.error};
  const auto& path = file.path;
  const auto& text = file.text;
  std::vector<Hunk> hunks;
  try {
    hunks = parse_diff(diff);
  } catch (const ParseError& e) {
    return {false, fmt::format("Failed to parse diff: {}", e.what())};
  }

  std::vector<std::string> lines;
  for (auto l : split_lines(text)) lines.emplace_back(l);
  // Bottom hunk first, so the start lines of the hunks above still point at theirs.
  std::vector<const Hunk*> order;
  for (const auto& h : hunks) order.push_back(&h);
  std::stable_sort(order.begin(), order.end(),
                   [](const Hunk* a, const Hunk* b) { return a->old_start > b->old_start; });
  try {
    for (const Hunk* h : order) apply_hunk(lines, *h);
  } catch (const ParseError& e) {
    return {false, fmt::format("Failed to apply patch: {}", e.what())};
  }

  // The file keeps its line ends and whether it ended in one.
  size_t first_end = text.find('\n');
  const char* eol = first_end != std::string::npos && first_end > 0 && text[first_end - 1] == '\r' ? "\r\n" : "\n";
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += eol;
    out += lines[i];
  }
  if (!text.empty() && text.back() == '\n') out += eol;
  try {
    replace_file_in_workspace(workspace, path.string(), out);
  } catch (const FileError& e) {
    return {false, fmt::format("Failed to write patched file {}: {}", path.string(), e.what())};
  }
  return {true, fmt::format("Applied {} hunk(s) to {}", hunks.size(), path.string())};
}

}  // namespace

std::string PatchTool::name() const { return "patch"; }

std::string PatchTool::description() const {
  return "Apply a unified diff patch to a file. Use this for complex multi-line edits where the edit tool would be "
         "cumbersome. The diff must be in unified diff format with @@ hunk headers.";
}

Json PatchTool::parameters() const {
  return tool_schema::object(
      {
          {"file_path", "string",
           "Required. Path to the file to patch. Always provide this exact field name: 'file_path'."},
          {"diff", "string", "Required. Unified diff content with @@ hunk headers."},
      },
      {"file_path", "diff"},
      Json::array(
          {Json{{"file_path", "src/lib.rs"}, {"diff", "@@ -1,3 +1,3 @@\n line1\n-old_line\n+new_line\n line3"}}}));
}

asio::awaitable<ToolOutput> PatchTool::execute(Json args, ToolContext ctx) {
  auto file_path = tool_args::string_arg(args, "file_path");
  if (!file_path) co_return ToolOutput::error(tool_args::required_text("file_path"));
  auto diff = tool_args::string_arg(args, "diff");
  if (!diff) co_return ToolOutput::error(tool_args::required_text("diff"));
  std::string path = *file_path, diff_text = *diff;
  // The job holds the workspace path alone, not the call's context and its senders.
  auto job = [workspace = ctx.workspace, path, diff_text] { return patch_file(workspace, path, diff_text); };
  PatchOutcome outcome = co_await runtime::spawn_blocking(std::move(job));
  co_return outcome.ok ? ToolOutput::ok(std::move(outcome.text)) : ToolOutput::error(std::move(outcome.text));
}

}  // namespace uruz
