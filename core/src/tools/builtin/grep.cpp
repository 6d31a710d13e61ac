#include "tools/builtin/grep.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <utility>

#include "path_rules.hpp"
#include "tools/builtin/args.hpp"
#include "tools/builtin/schema.hpp"
#include "tools/path_permissions.hpp"
#include "tools/walk/grep_search.hpp"
#include "tools/walk/walker.hpp"

namespace uruz {
namespace {

// Runs on the blocking pool: the user's global git ignore file is read there too.
tools::walk::GrepOutcome search_with_user_rules(tools::walk::GrepRequest request) {
  request.global_rules = tools::walk::load_git_global_ignore();
  return tools::walk::grep_search(request);
}

// The search the arguments ask for; nullopt without a text `pattern`. Optional
// arguments of the wrong type count as absent.
std::optional<tools::walk::GrepRequest> request_from(const Json& args, const ToolContext& ctx) {
  auto pattern = tool_args::string_arg(args, "pattern");
  if (!pattern) return std::nullopt;
  tools::walk::GrepRequest request;
  request.workspace = ctx.workspace.string();
  request.root = request.workspace;
  if (auto path = tool_args::string_arg(args, "path"))
    request.root = std::filesystem::path(*path).is_absolute() ? *path : (ctx.workspace / *path).string();
  request.pattern = std::move(*pattern);
  request.case_insensitive = tool_args::true_arg(args, "-i");
  request.glob = tool_args::string_arg(args, "glob");
  request.context = tool_args::whole_number_arg(args, "context").value_or(0);
  request.check = opened_check(ctx.opened_path_rules, "grep", args);
  return request;
}

}  // namespace

std::string GrepTool::name() const { return "grep"; }

std::string GrepTool::description() const {
  return "Search file contents with a regular expression. Returns matching lines with file paths and line numbers.";
}

Json GrepTool::parameters() const {
  return tool_schema::object(
      {
          {"pattern", "string",
           "Required. Regular expression pattern to search for. Always provide this exact field name: 'pattern'."},
          {"path", "string", "Optional. Directory or file to search in. Default: workspace root."},
          {"glob", "string", "Optional. Glob pattern to filter files, for example '*.rs' or '*.{ts,tsx}'."},
          {"context", "integer", "Optional. Number of context lines to show before and after matches."},
          {"-i", "boolean", "Optional. Case insensitive search."},
      },
      {"pattern"},
      Json::array({Json{{"pattern", "TODO"}},
                   Json{{"pattern", "fn main"}, {"path", "src"}, {"glob", "*.rs"}, {"context", 2}}}));
}

asio::awaitable<ToolOutput> GrepTool::execute(Json args, ToolContext ctx) {
  auto request = request_from(args, ctx);
  if (!request) co_return ToolOutput::error(tool_args::required_text("pattern"));
  if (auto path = tool_args::string_arg(args, "path"); path && has_nul(*path))
    co_return ToolOutput::error(nul_path_text(*path));
  // The search goes on by itself once the wait for it is dropped (a cancelled
  // call): the flag, set whenever this call ends, stops it.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  struct StopOnExit {
    std::shared_ptr<std::atomic<bool>> stop;
    ~StopOnExit() { stop->store(true); }
  } stop_on_exit{stop};
  request->stop = stop.get();
  // A named job (see the co_await rule in runtime/runtime.hpp).
  auto job = [request = std::make_shared<const tools::walk::GrepRequest>(std::move(*request)), stop] {
    return search_with_user_rules(*request);
  };
  tools::walk::GrepOutcome outcome = co_await runtime::spawn_blocking(std::move(job));
  co_return outcome.success ? ToolOutput::ok(std::move(outcome.content))
                            : ToolOutput::error(std::move(outcome.content));
}

}  // namespace uruz
