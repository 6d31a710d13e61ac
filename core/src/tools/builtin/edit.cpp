/*
 * Replaces exact text in a file by reading it whole, counting the matches, and writing back a
 * newly built text. The execute method validates the arguments and moves the file work into a
 * blocking job, whose outcome it turns into a tool output. Counting and replacing walk the text
 * with the same helper, so they agree on what an occurrence is. Nothing is written unless the
 * count allows it, and the same check on opened paths is applied to both the read and the write.
 */
#include "tools/builtin/edit.hpp"

#include <fmt/format.h>

#include "tools/builtin/args.hpp"
#include "tools/builtin/schema.hpp"
#include "tools/builtin/text_file.hpp"
#include "tools/git_directory.hpp"
#include "tools/path_permissions.hpp"
#include "tools/workspace_file.hpp"
#include "utf8_text.hpp"

namespace uruz {

namespace {

// Calls `at(pos)` for the start of each non-overlapping occurrence of `needle`,
// left to right. An empty needle occurs at every character boundary.
template <class F>
void each_occurrence(const std::string& text, const std::string& needle, F&& at) {
  // The empty needle is handled apart because the search below would find it at the same position
  // forever. For "ab" the positions are 0, 1 and 2; for an empty text there is just 0.
  if (needle.empty()) {
    for (size_t pos = 0; pos < text.size();) {
      at(pos);
      // Steps over a whole character, so an insertion never splits a multi-byte UTF-8 sequence.
      utf8::next_code_point(text, pos);
    }
    at(text.size());
    return;
  }
  // The search resumes after the match, not one byte on: "aa" in "aaaa" is found at 0 and 2, not
  // at 1.
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) at(pos);
}

size_t count_occurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  each_occurrence(text, needle, [&](size_t) { ++count; });
  return count;
}

// `text` with the `count` occurrences of `needle` replaced, built in one buffer of
// the result's size: no list of where they stand.
std::string replace_occurrences(const std::string& text, const std::string& needle, size_t count,
                                const std::string& replacement) {
  std::string out;
  // The count must be the one count_occurrences gives for the same text and needle, or the
  // unsigned subtraction could wrap. Replacing "foo" by "hello" twice in the 11 bytes of "foo bar
  // foo" gives 11 - 6 + 10 = 15.
  out.reserve(text.size() - count * needle.size() + count * replacement.size());
  size_t from = 0;
  each_occurrence(text, needle, [&](size_t pos) {
    // Copies the untouched text between the previous match and this one; the append after the walk
    // adds what follows the last match.
    out.append(text, from, pos - from);
    out += replacement;
    from = pos + needle.size();
  });
  out.append(text, from, std::string::npos);
  return out;
}

struct EditOutcome {
  bool ok = false;
  std::string text;
};

EditOutcome edit_file(const std::filesystem::path& workspace, const std::string& file_path,
                      const std::string& old_string, const std::string& new_string, bool replace_all,
                      const OpenedCheck& check) {
  TextFile file = read_workspace_text(workspace, file_path, check);
  if (!file.ok()) return {false, file.error};
  // Judged on the path the read came back with, not on the one the caller wrote, and before any
  // matching is done.
  if (auto refusal = git_directory_refusal(workspace, file.path)) return {false, std::move(*refusal)};
  const auto& path = file.path;
  const auto& text = file.text;
  const size_t count = count_occurrences(text, old_string);
  if (count == 0) return {false, fmt::format("old_string not found in {}", path.string())};
  // An empty old_string falls under this rule too: it matches once in an empty file, which it can
  // fill, but several times in any other, where it needs replace_all.
  if (count > 1 && !replace_all)
    return {false, fmt::format("old_string found {} times in {}. Use replace_all=true to replace all occurrences, or "
                               "provide a more specific string.",
                               count, path.string())};
  try {
    // The replacement is complete in memory before the write is asked for.
    replace_file_in_workspace(workspace, path.string(), replace_occurrences(text, old_string, count, new_string),
                              check);
  } catch (const AccessRefused& e) {
    return {false, e.what()};
  } catch (const FileError& e) {
    return {false, fmt::format("Failed to write file {}: {}", path.string(), e.what())};
  }
  // Without replace_all the count can only be 1 here, since 0 and larger counts have returned
  // above.
  return {true, fmt::format("Replaced {} occurrence(s) in {}", replace_all ? count : 1, path.string())};
}

}  // namespace

std::string EditTool::name() const { return "edit"; }

std::string EditTool::description() const {
  return "Edit a file by replacing a specific string with another. The old_string must be unique in the file unless "
         "replace_all is true.";
}

Json EditTool::parameters() const {
  return tool_schema::object(
      {
          {"file_path", "string",
           "Required. Path to the file to edit. Always provide this exact field name: 'file_path'."},
          {"old_string", "string", "Required. The exact string to replace. It must be unique unless replace_all=true."},
          {"new_string", "string", "Required. The replacement string."},
          {"replace_all", "boolean", "Optional. Replace all occurrences. Default: false."},
      },
      {"file_path", "old_string", "new_string"},
      Json::array(
          {Json{{"file_path", "src/lib.rs"}, {"old_string", "old_value"}, {"new_string", "new_value"}},
           Json{{"file_path", "src/lib.rs"}, {"old_string", "foo"}, {"new_string", "bar"}, {"replace_all", true}}}));
}

asio::awaitable<ToolOutput> EditTool::execute(Json args, ToolContext ctx) {
  auto file_path = tool_args::string_arg(args, "file_path");
  if (!file_path) co_return ToolOutput::error(tool_args::required_text("file_path"));
  auto old_string = tool_args::string_arg(args, "old_string");
  if (!old_string) co_return ToolOutput::error(tool_args::required_text("old_string"));
  // An empty new_string is accepted and deletes the matched text; only a missing or non-string
  // value is refused.
  auto new_string = tool_args::string_arg(args, "new_string");
  if (!new_string) co_return ToolOutput::error(tool_args::required_text("new_string"));
  // The text "true" does not count as true, so such a call keeps the stricter rule of a single
  // match.
  bool replace_all = tool_args::true_arg(args, "replace_all");

  std::string path = *file_path, old_s = *old_string, new_s = *new_string;
  // The job holds the workspace path and the rules of what it opens, not the call's
  // context and its senders.
  auto job = [workspace = ctx.workspace, path, old_s, new_s, replace_all,
              check = opened_check(ctx.opened_path_rules, name(), Json{{"file_path", path}})] {
    return edit_file(workspace, path, old_s, new_s, replace_all, check);
  };
  // Reading and writing the file block, so they run through spawn_blocking while this coroutine
  // waits.
  EditOutcome outcome = co_await runtime::spawn_blocking(std::move(job));
  co_return outcome.ok ? ToolOutput::ok(std::move(outcome.text)) : ToolOutput::error(std::move(outcome.text));
}

}  // namespace uruz
