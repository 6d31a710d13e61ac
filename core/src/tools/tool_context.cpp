/*
 * Sets up a context with two forms of its workspace, one with links resolved and one as given, and
 * resolves tool paths against the first.
 */
#include "tools/tool_context.hpp"

#include <system_error>

#include "error.hpp"
#include "path_rules.hpp"

namespace uruz {

namespace {
// Falls back to the path unchanged when it cannot be resolved, for instance because it does not
// exist.
std::filesystem::path canonical_or_same(std::filesystem::path path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  return ec ? path : canonical;
}
}  // namespace

std::filesystem::path workspace_as_given(const std::filesystem::path& workspace) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(workspace, ec);
  if (ec) absolute = workspace;
  absolute = absolute.lexically_normal();
  // Drops a trailing slash: "/work/a/" has no filename and becomes "/work/a", while "/" has no
  // relative part and stays.
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  return absolute;
}

ToolContext::ToolContext(const std::filesystem::path& workspace_path)
    : workspace(canonical_or_same(workspace_path)), given_workspace(workspace_as_given(workspace_path)) {}

ToolContext ToolContext::with_agent_event_tx(std::shared_ptr<AgentEventSender> sender) && {
  agent_event_tx = std::move(sender);
  return std::move(*this);
}

std::filesystem::path ToolContext::resolve_path(const std::string& path) const {
  try {
    return uruz::resolve_path(workspace, path);
  } catch (const PathRuleError& e) {
    // Rethrown as Error with the same text, so callers need not know PathRuleError.
    throw Error(e.what());
  }
}

std::filesystem::path ToolContext::resolve_path_for_write(const std::string& path) const {
  try {
    return uruz::resolve_path_for_write(workspace, path);
  } catch (const PathRuleError& e) {
    throw Error(e.what());
  }
}

}  // namespace uruz
