/*
 * Lists the paths a glob matches below one base directory and formats them as the tool's text. The
 * pattern is compiled before anything is opened; the base is then opened beneath the workspace and
 * checked, and the matches are listed from that same descriptor, made relative, sorted and
 * counted. A base that is missing, outside the workspace or unreadable ends as an empty listing,
 * not as a failure.
 */
#include "tools/walk/glob_search.hpp"

#include <algorithm>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "log.hpp"
#include "path_rules.hpp"
#include "tools/walk/path_glob.hpp"
#include "tools/walk/path_parts.hpp"
#include "tools/workspace_file.hpp"
#include "utf8_text.hpp"

namespace uruz::tools::walk {

std::string relative_to_workspace(std::string_view workspace, std::string_view path) {
  std::string text = utf8::to_lossy(path);
  const auto base = path_components(workspace);
  const auto parts = path_components(text);
  const bool absolute_path = text.starts_with('/');
  // Whole components are compared, so "/work2/a" is not inside "/work"; a relative path does not
  // count as inside an absolute workspace either.
  const bool inside = absolute_path == workspace.starts_with('/') && parts.size() >= base.size() &&
                      std::equal(base.begin(), base.end(), parts.begin());
  std::string out;
  if (!inside) {
    out = std::move(text);
  } else {
    for (size_t k = base.size(); k < parts.size(); ++k) {
      if (!out.empty()) out += '/';
      out += parts[k];
    }
  }
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

GlobOutcome glob_search(const GlobRequest& request) {
  auto compiled = PathGlob::compile(request.pattern);
  if (const auto* error = std::get_if<GlobSyntaxError>(&compiled))
    return {fmt::format("Invalid glob pattern '{}': {}", request.pattern, error->text()), false};
  auto on_error = [](const std::string& error) { log::warn("Glob entry error: {}", error); };
  std::vector<std::string> found;
  try {
    // A base that is a file has nothing below it.
    OpenedEntry base = open_in_workspace(request.workspace, request.base, OpenFor::FileOrDirectory, request.check);
    if (base.is_directory) found = std::get<PathGlob>(compiled).list(request.base, base.fd.get(), on_error);
  } catch (const AccessRefused& e) {
    return {e.what(), false};
  } catch (const PathRuleError&) {
    // Not there, or not inside the workspace: nothing matches.
  } catch (const FileError& e) {
    // Logged only: `found` is still empty at this point, so the outcome becomes the no-match text.
    on_error(fmt::format("{}: {}", request.base, e.what()));
  }
  if (found.empty()) return {fmt::format("No files found matching pattern: {}", request.pattern), true};
  std::vector<std::string> paths;
  paths.reserve(found.size());
  for (const auto& path : found) paths.push_back(relative_to_workspace(request.workspace, path));
  // Sorted after the workspace prefix is gone, so the order is that of the text shown.
  std::stable_sort(paths.begin(), paths.end());
  std::string content;
  for (const auto& path : paths) {
    content += path;
    content += '\n';
  }
  content += fmt::format("\n{} file(s) found", paths.size());
  return {std::move(content), true};
}

}  // namespace uruz::tools::walk
