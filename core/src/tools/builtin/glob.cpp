/*
 * Turns a tool call's JSON arguments into a glob request and runs it away from the coroutine's own
 * thread. The arguments are checked first, then the base directory, the pattern and the permission
 * check go into the request, which the job takes over. The outcome's text becomes the tool's
 * output, as a result or as an error.
 */
#include "tools/builtin/glob.hpp"

#include <filesystem>
#include <utility>

#include "path_rules.hpp"
#include "tools/builtin/args.hpp"
#include "tools/builtin/schema.hpp"
#include "tools/path_permissions.hpp"
#include "tools/walk/glob_search.hpp"

namespace uruz {

std::string GlobTool::name() const { return "glob"; }

std::string GlobTool::description() const {
  return "Find files matching a glob pattern. Returns a list of file paths.";
}

Json GlobTool::parameters() const {
  return tool_schema::object(
      {
          {"pattern", "string",
           "Required. Glob pattern to match, for example '**/*.rs' or 'src/**/*.ts'. Always provide this exact field "
           "name: 'pattern'."},
          {"path", "string", "Optional. Base directory for the search. Default: workspace root."},
      },
      {"pattern"}, Json::array({Json{{"pattern", "**/*.rs"}}, Json{{"pattern", "*.md"}, {"path", "docs"}}}));
}

asio::awaitable<ToolOutput> GlobTool::execute(Json args, ToolContext ctx) {
  auto pattern = tool_args::string_arg(args, "pattern");
  if (!pattern) co_return ToolOutput::error(tool_args::required_text("pattern"));
  auto path = tool_args::string_arg(args, "path");
  // A null pointer stands for an absent path and is skipped. This has to come before the pattern
  // is moved into the request, since it reads that text in place.
  for (const auto* text : {&*pattern, path ? &*path : nullptr})
    if (text && has_nul(*text)) co_return ToolOutput::error(nul_path_text(*text));
  tools::walk::GlobRequest request;
  request.workspace = ctx.workspace.string();
  request.base = request.workspace;
  // With the workspace /w, "docs" gives the base /w/docs, while an absolute path is taken as it
  // stands.
  if (path) request.base = std::filesystem::path(*path).is_absolute() ? *path : (ctx.workspace / *path).string();
  request.pattern = std::move(*pattern);
  request.check = opened_check(ctx.opened_path_rules, name(), args);
  // A named job (see the co_await rule in runtime/runtime.hpp).
  auto job = [request = std::move(request)] { return tools::walk::glob_search(request); };
  tools::walk::GlobOutcome outcome = co_await runtime::spawn_blocking(std::move(job));
  co_return outcome.success ? ToolOutput::ok(std::move(outcome.content))
                            : ToolOutput::error(std::move(outcome.content));
}

}  // namespace uruz
