#include "tools/builtin/patch.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "text/unicode_space.hpp"
#include "tools/builtin/args.hpp"
#include "tools/builtin/line_gap_buffer.hpp"
#include "tools/builtin/schema.hpp"
#include "tools/builtin/text_file.hpp"
#include "tools/builtin/text_lines.hpp"
#include "tools/git_directory.hpp"
#include "tools/path_permissions.hpp"
#include "tools/workspace_file.hpp"

namespace uruz {

namespace {

// One line of a hunk's body, a view into the diff.
struct HunkLine {
  enum class Kind { Context, Removed, Added };
  Kind kind;
  std::string_view text;
  // Followed by a line that begins with a backslash ("\ No newline at end of
  // file"): on its side of the diff (both, for a context line) the line stands last
  // and has no line end.
  bool no_end = false;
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

// The hunks of `diff`, viewing into it.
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
    } else if (line.starts_with("\\ ") && !body.empty()) {
      // "\ No newline at end of file", its words in whatever language diff wrote
      // them: the line before it has no line end. Any other line beginning with a
      // backslash is a context line.
      body.back().no_end = true;
    } else if (line.front() == ' ') {
      body.push_back({HunkLine::Kind::Context, line.substr(1)});
    } else if (line.front() == '+') {
      body.push_back({HunkLine::Kind::Added, line.substr(1)});
    } else if (line.front() == '-') {
      body.push_back({HunkLine::Kind::Removed, line.substr(1)});
    } else {
      body.push_back({HunkLine::Kind::Context, line});
    }
  }
  if (hunks.empty()) throw ParseError("No @@ hunk headers found in diff");
  return hunks;
}

// Where the hunk's old side (its context and removed lines, in order) stands in
// `lines`: the match nearest to `start`, searched outwards, lines compared with
// surrounding white space ignored.
std::optional<size_t> find_block(const LineGapBuffer& lines, const std::vector<std::string_view>& block, size_t start) {
  if (block.size() > lines.size()) return std::nullopt;
  size_t last = lines.size() - block.size();
  auto matches = [&](size_t at) {
    for (size_t i = 0; i < block.size(); ++i)
      if (text::trim_space(lines[at + i].text) != text::trim_space(block[i])) return false;
    return true;
  };
  start = std::min(start, last);
  for (size_t d = 0; d <= std::max(start, last - start); ++d) {
    if (d <= last - start && matches(start + d)) return start + d;
    if (d > 0 && d <= start && matches(start - d)) return start - d;
  }
  return std::nullopt;
}

// The line end of an added line: that of the file's line it follows in the hunk
// (context or removed), else of the one it comes before; for a hunk that only adds,
// that of the line before the place it goes (after, at the top). `fallback` where
// that line has no end or there is none.
LineEnd added_line_end(const LineGapBuffer& lines, size_t at, size_t next_old, size_t old_end, LineEnd fallback) {
  std::optional<size_t> near;
  if (next_old > at) near = next_old - 1;
  else if (old_end > at || (at == 0 && lines.size() > 0)) near = at;
  else if (at > 0) near = at - 1;
  const LineEnd end = near ? lines[*near].end : LineEnd::None;
  return end == LineEnd::None ? fallback : end;
}

void apply_hunk(LineGapBuffer& lines, const Hunk& hunk, LineEnd fallback_end) {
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
  // The file's own context lines are kept as they are, line ends included; removed
  // lines go, added lines come in as written.
  std::vector<EndedLine> replacement;
  size_t old = at;
  for (const auto& l : hunk.lines) {
    switch (l.kind) {
      case HunkLine::Kind::Context: {
        EndedLine kept = lines[old++];
        if (l.no_end) kept.end = LineEnd::None;
        replacement.push_back(kept);
        break;
      }
      case HunkLine::Kind::Removed: ++old; break;
      case HunkLine::Kind::Added:
        replacement.push_back(
            {l.text, l.no_end ? LineEnd::None : added_line_end(lines, at, old, at + block.size(), fallback_end)});
        break;
    }
  }
  lines.replace(at, old - at, replacement);
}

// Whether the diff says of a line on its old side that it has no line end.
bool marks_old_end(const std::vector<Hunk>& hunks) {
  for (const auto& h : hunks)
    for (const auto& l : h.lines)
      if (l.no_end && l.kind != HunkLine::Kind::Added) return true;
  return false;
}

struct PatchOutcome {
  bool ok = false;
  std::string text;
};

PatchOutcome patch_file(const std::filesystem::path& workspace, const std::string& file_path, const std::string& diff,
                        const OpenedCheck& check) {
  TextFile file = read_workspace_text(workspace, file_path, check);
  if (!file.ok()) return {false, file.error};
  if (auto refusal = git_directory_refusal(workspace, file.path)) return {false, std::move(*refusal)};
  const auto& path = file.path;
  const auto& text = file.text;
  std::vector<Hunk> hunks;
  try {
    hunks = parse_diff(diff);
  } catch (const ParseError& e) {
    return {false, fmt::format("Failed to parse diff: {}", e.what())};
  }

  std::vector<EndedLine> original = split_ended_lines(text);
  // Added lines that take their end from a line without one get the first line's.
  const LineEnd first_end =
      original.empty() || original.front().end == LineEnd::None ? LineEnd::Lf : original.front().end;
  const LineEnd final_end = original.empty() ? LineEnd::None : original.back().end;
  LineGapBuffer lines(std::move(original));
  // Bottom hunk first, so the start lines of the hunks above still point at theirs.
  std::vector<const Hunk*> order;
  for (const auto& h : hunks) order.push_back(&h);
  std::stable_sort(order.begin(), order.end(),
                   [](const Hunk* a, const Hunk* b) { return a->old_start > b->old_start; });
  try {
    for (const Hunk* h : order) apply_hunk(lines, *h, first_end);
  } catch (const ParseError& e) {
    return {false, fmt::format("Failed to apply patch: {}", e.what())};
  }

  // Every line but the last ends. The last one ends as the diff says; a diff that
  // does not say how the old file ends leaves the file ending as it did.
  std::vector<EndedLine> result = lines.take();
  for (size_t i = 0; i + 1 < result.size(); ++i)
    if (result[i].end == LineEnd::None) result[i].end = first_end;
  if (!result.empty() && final_end == LineEnd::None && !marks_old_end(hunks)) result.back().end = LineEnd::None;
  size_t size = 0;
  for (const auto& line : result) size += line.text.size() + line_end_text(line.end).size();
  std::string out;
  out.reserve(size);
  for (const auto& line : result) {
    out += line.text;
    out += line_end_text(line.end);
  }
  // A file whose every line went keeps its last line end.
  if (result.empty()) out = line_end_text(final_end);
  try {
    replace_file_in_workspace(workspace, path.string(), out, check);
  } catch (const AccessRefused& e) {
    return {false, e.what()};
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
  // The job holds the workspace path and the rules of what it opens, not the call's
  // context and its senders.
  auto job = [workspace = ctx.workspace, path, diff_text,
              check = opened_check(ctx.opened_path_rules, name(), Json{{"file_path", path}})] {
    return patch_file(workspace, path, diff_text, check);
  };
  PatchOutcome outcome = co_await runtime::spawn_blocking(std::move(job));
  co_return outcome.ok ? ToolOutput::ok(std::move(outcome.text)) : ToolOutput::error(std::move(outcome.text));
}

}  // namespace uruz
