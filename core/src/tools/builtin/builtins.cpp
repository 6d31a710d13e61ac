/*
 * Creates one instance of each workspace tool and hands it to the registry. Only bash and web
 * search are given anything from the services; the others are made without arguments. The batch
 * tool is not among them: register_batch adds it separately.
 */
#include "tools/builtin/builtins.hpp"

#include <memory>

#include "tools/builtin/bash.hpp"
#include "tools/builtin/edit.hpp"
#include "tools/builtin/git_worktree.hpp"
#include "tools/builtin/glob.hpp"
#include "tools/builtin/grep.hpp"
#include "tools/builtin/ls.hpp"
#include "tools/builtin/patch.hpp"
#include "tools/builtin/read.hpp"
#include "tools/builtin/web_fetch.hpp"
#include "tools/builtin/web_search.hpp"
#include "tools/builtin/write.hpp"
#include "tools/registry.hpp"
#include "tools/tool_services.hpp"

namespace uruz {

void register_builtins(ToolRegistry& registry, const ToolServices& services) {
  registry.register_builtin(std::make_shared<ReadTool>());
  registry.register_builtin(std::make_shared<WriteTool>());
  registry.register_builtin(std::make_shared<EditTool>());
  registry.register_builtin(std::make_shared<PatchTool>());
  // With no sandbox in the services, the tool starts its commands locally, with command_env laid
  // over the host's variables; with one, command_env goes unused.
  registry.register_builtin(std::make_shared<BashTool>(services.sandbox, services.command_env));
  registry.register_builtin(std::make_shared<GrepTool>());
  registry.register_builtin(std::make_shared<GlobTool>());
  registry.register_builtin(std::make_shared<LsTool>());
  registry.register_builtin(std::make_shared<WebFetchTool>());
  registry.register_builtin(std::make_shared<WebSearchTool>(services.search_config));
  registry.register_builtin(std::make_shared<GitWorktreeTool>());
}

}  // namespace uruz
