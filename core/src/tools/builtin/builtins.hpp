// Fills a registry with the built-in workspace tools, in their fixed order: read,
// write, edit, patch, bash, grep, glob, ls, web_fetch, web_search, git_worktree.
// Tools of subsystems not built yet take their place in that order when they land.
#pragma once

namespace uruz {

class ToolRegistry;

void register_builtins(ToolRegistry& registry);

}  // namespace uruz
