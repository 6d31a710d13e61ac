// Fills a registry with the built-in workspace tools, in their fixed order: read,
// write, edit, patch, bash, grep, glob, ls, web_fetch, web_search, git_worktree.
#pragma once

namespace uruz {

class ToolRegistry;
struct ToolServices;

// Each tool gets the services it uses (bash: the sandbox and the command environment).
void register_builtins(ToolRegistry& registry, const ToolServices& services);

}  // namespace uruz
