/*
 * Runs a search in one coroutine: the arguments are read and the query is turned into keywords,
 * then one blocking job walks the workspace and its result is formatted as text with metadata.
 * Filename mode has its own job and returns early. Fast and deep mode share search_workspace and
 * differ in the file cap and in what follows: fast formats the files as found, while deep asks for
 * a larger pool and lets monte_carlo_sample re-rank and cut it. Finding nothing is an ordinary
 * answer; only a missing query or a job that throws fails the call.
 */
#include "tools/builtin/agentic_search.hpp"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "document_parser/document_parser.hpp"
#include "error.hpp"
#include "tools/agentic_search_config.hpp"
#include "tools/builtin/agentic_search_deep.hpp"
#include "tools/builtin/agentic_search_query.hpp"
#include "tools/builtin/agentic_search_workspace.hpp"
#include "tools/builtin/args.hpp"
#include "tools/builtin/schema.hpp"
#include "utf8_text.hpp"

namespace uruz {
namespace {

// Answers fast and deep mode; filename mode words its own message.
std::string no_results_text(const std::string& query) {
  return fmt::format("No results found for: {}\n\nTry broader keywords or check the search path.", query);
}

Json keywords_json(const std::vector<std::string>& keywords) {
  // Starts as an array so that an empty keyword list is written as [] and not as null.
  Json list = Json::array();
  for (const auto& keyword : keywords) list.push_back(keyword);
  return list;
}

}  // namespace

AgenticSearchTool::AgenticSearchTool(std::shared_ptr<const AgenticSearchConfig> config,
                                     std::shared_ptr<const DocumentParserRegistry> parsers)
    : config_(std::move(config)), parsers_(std::move(parsers)) {}

std::string AgenticSearchTool::name() const { return "agentic_search"; }

std::string AgenticSearchTool::description() const {
  return "Intelligent multi-phase code search. Extracts keywords from natural language queries, searches file contents "
         "and structure in parallel, then ranks results by relevance. Supports fast mode (default) and filename_only "
         "mode for quick file discovery.";
}

// The defaults named in these descriptions are text for the model only. The values that apply come
// from read_agentic_search_args and the settings, so a change there has to be repeated here.
Json AgenticSearchTool::parameters() const {
  Json schema = tool_schema::object(
      {
          {"query", "string",
           "Required. Natural language search query, for example 'JWT token validation' or 'how does authentication "
           "work'. Always provide this exact field name: 'query'."},
          {"mode", "string", "Optional. Search mode. Default: fast."},
          {"max_results", "integer", "Optional. Maximum number of files to return. Default: 10."},
          {"include", "string", "Optional. Glob pattern to filter files, for example '*.rs' or '*.{ts,tsx}'."},
          {"context_lines", "integer", "Optional. Lines of context around each match. Default: 2."},
      },
      {"query"},
      Json::array({Json{{"query", "JWT token validation"}}, Json{{"query", "authentication flow"},
                                                                 {"mode", "deep"},
                                                                 {"max_results", 8},
                                                                 {"include", "*.rs"},
                                                                 {"context_lines", 3}}}));
  // Set afterwards because the rows above carry just a name, a type and a description.
  schema["properties"]["mode"]["enum"] = Json::array({"fast", "deep", "filename_only"});
  return schema;
}

asio::awaitable<ToolOutput> AgenticSearchTool::execute(Json args, ToolContext ctx) {
  auto read = read_agentic_search_args(args, config_.get());
  if (!read) throw Error(tool_args::required_text("query"));
  auto keywords = extract_keywords(read->query);
  const std::string workspace = ctx.workspace.string();

  // Handled before the file cap is worked out: this mode passes `max_results` on unchanged and
  // uses no parsers.
  if (read->mode == SearchMode::FilenameOnly) {
    // A named job (see the co_await rule in runtime/runtime.hpp).
    auto job = [workspace, keywords, max = read->max_results, include = read->include] {
      return find_matching_files(workspace, keywords, max, include);
    };
    std::vector<std::string> paths;
    try {
      paths = co_await runtime::spawn_blocking(std::move(job));
    } catch (const std::exception& e) {
      // Puts the failing step in front of the job's own message, so the caller can tell it from a
      // failed content search.
      throw Error(fmt::format("File search task failed: {}", e.what()));
    }
    if (paths.empty()) co_return ToolOutput::ok(fmt::format("No files found matching: {}", read->query));
    std::string content;
    for (const auto& path : paths) {
      if (!content.empty()) content += "\n";
      // File names need not be valid UTF-8, so each is converted before it joins the answer.
      content += utf8::to_lossy(path);
    }
    co_return ToolOutput::ok(std::move(content))
        .with_metadata(Json{{"result_count", paths.size()}, {"mode", "filename_only"}});
  }

  const bool deep = read->mode == SearchMode::Deep;
  // Twice the answer's size when deep, which a limit past half the range cannot be.
  const size_t file_cap =
      deep ? (read->max_results > SIZE_MAX / 2 ? SIZE_MAX : 2 * read->max_results) : read->max_results;
  // Everything is captured by value because the job runs on another thread. The captured shared
  // pointer keeps the parsers alive while search_workspace works with the raw one.
  auto job = [workspace, keywords, file_cap, include = read->include, context = read->context_lines,
              parsers = parsers_] {
    return search_workspace(workspace, keywords, file_cap, include, context, parsers.get());
  };
  std::vector<FileMatch> found;
  try {
    found = co_await runtime::spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    throw Error(fmt::format("Search task failed: {}", e.what()));
  }
  if (found.empty()) co_return ToolOutput::ok(no_results_text(read->query));
  if (!deep) {
    const size_t count = found.size();
    co_return ToolOutput::ok(format_results(found, read->query))
        .with_metadata(Json{{"result_count", count}, {"keywords", keywords_json(keywords)}, {"mode", "fast"}});
  }
  // Read before the move below, which hands the files over. The metadata can then show how many
  // candidates the final regions were chosen from.
  const size_t pool = found.size();
  auto regions = monte_carlo_sample(std::move(found), read->max_results);
  co_return ToolOutput::ok(format_deep_results(regions, read->query))
      .with_metadata(Json{{"result_count", regions.size()},
                          {"initial_pool_size", pool},
                          {"keywords", keywords_json(keywords)},
                          {"mode", "deep"}});
}

}  // namespace uruz
