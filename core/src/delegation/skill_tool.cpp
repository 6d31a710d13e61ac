/*
 * Looks up a skill by name and runs it as a nested agent loop, set up from a copy of the session's
 * settings. execute replaces the copy's permission rules, skill registry and role text with ones
 * made from the skill, then links the run to the caller's guard rails and hooks. run_nested does
 * the waiting, and its outcome becomes either the tool's output with metadata or an error of this
 * call. The session's own settings are never changed, so there is nothing to undo afterwards.
 */
#include "delegation/skill_tool.hpp"

#include <fmt/format.h>

#include "agent/loop.hpp"
#include "agent/tool_admission.hpp"
#include "delegation/nested_run.hpp"
#include "error.hpp"
#include "llm/client_slot.hpp"
#include "llm/response.hpp"
#include "permissions/policy.hpp"
#include "skills/skill_registry.hpp"
#include "tools/executor.hpp"

namespace uruz {

namespace {

// A value of another type counts as absent, so a malformed prompt does not fail the call.
std::optional<std::string> string_at(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The allow-list as permission rules: "tool" for the pattern "*", else "tool(pattern)".
PermissionPolicy grants_of(const Skill& skill) {
  PermissionPolicy policy;
  // Whatever no rule below allows is denied, so a skill with an empty allow-list is granted
  // nothing.
  policy.default_decision = PermissionDecision::Deny;
  for (const auto& entry : skill.parse_allowed_tools())
    policy.allow.emplace_back(entry.pattern == "*" ? entry.tool : fmt::format("{}({})", entry.tool, entry.pattern));
  return policy;
}

}  // namespace

std::optional<SkillArgs> SkillArgs::from_tool_args(const Json& args) {
  if (args.is_string()) return SkillArgs{args.get<std::string>(), std::nullopt};
  if (!args.is_object()) return std::nullopt;
  for (const char* key : {"skill_name", "skillName", "name"}) {
    auto it = args.find(key);
    if (it == args.end()) continue;
    // The first name key present settles it: {"skill_name": 5, "name": "x"} does not fall back to
    // "name" but goes on to the wrappers below.
    if (!it->is_string()) break;
    SkillArgs out{it->get<std::string>(), std::nullopt};
    // "query" is consulted just when "prompt" is missing. A "prompt" that is not a string leaves
    // the prompt unset even if there is a "query".
    out.prompt = args.contains("prompt") ? string_at(args, "prompt") : string_at(args, "query");
    return out;
  }
  // Unwraps by recursion, so {"input": {"name": "x"}} gives "x", and each step goes one level
  // deeper until the value runs out. If "input" is present its answer is final, and "arguments" is
  // not tried.
  if (auto it = args.find("input"); it != args.end()) return from_tool_args(*it);
  if (auto it = args.find("arguments"); it != args.end()) return from_tool_args(*it);
  return std::nullopt;
}

SkillTool::SkillTool(AgentConfig config, std::shared_ptr<SkillRegistry> registry,
                     std::shared_ptr<const LlmClientSlot> llm_client, std::weak_ptr<ToolExecutor> tool_executor)
    : config_(std::move(config)),
      registry_(std::move(registry)),
      llm_client_(std::move(llm_client)),
      tool_executor_(std::move(tool_executor)) {}

std::string SkillTool::name() const { return "Skill"; }

std::string SkillTool::description() const {
  return "Invoke a skill with temporary permission grants. Use a JSON object with the canonical shape "
         "{\"skill_name\":\"<skill-name>\",\"prompt\":\"<optional prompt>\"}. Always send the skill name in the "
         "'skill_name' field. Do not use aliases such as 'name' or 'skillName', and do not wrap the payload in "
         "'input' or 'arguments'. The skill's allowed-tools are granted during execution and revoked after "
         "completion.";
}

Json SkillTool::parameters() const {
  Json properties{
      {"skill_name",
       {{"type", "string"},
        {"description",
         "Required. Canonical skill identifier to invoke. Always provide this exact field name: 'skill_name'."}}},
      {"prompt",
       {{"type", "string"}, {"description", "Optional prompt or query to pass to the skill after it is loaded."}}}};
  Json examples = Json::array(
      {Json{{"skill_name", "code-review"}},
       Json{{"skill_name", "code-review"}, {"prompt", "Review this patch for correctness and regressions."}}});
  return Json{{"type", "object"},
              {"additionalProperties", false},
              {"properties", std::move(properties)},
              {"required", Json::array({"skill_name"})},
              {"examples", std::move(examples)}};
}

asio::awaitable<ToolOutput> SkillTool::execute(Json args, ToolContext ctx) {
  std::optional<SkillArgs> read = SkillArgs::from_tool_args(args);
  if (!read) throw Error("missing field 'skill_name'");
  std::optional<SkillPtr> found = registry_->get(read->skill_name);
  if (!found) throw Error(fmt::format("Skill '{}' not found", read->skill_name));
  // Refers into found, which stays in this frame to the end; the name is still read after the
  // nested run is over.
  const Skill& skill = **found;
  // The lock fails once the session's executor has been destroyed. The strong reference is then
  // handed to the loop, so the tools stay alive for as long as the nested run uses them.
  auto executor = tool_executor_.lock();
  if (!executor) throw Error("the session's tools are gone");
  check_nesting_depth(ctx.caller_guards);

  AgentConfig config = config_;
  config.permission_checker = std::make_shared<PermissionPolicy>(grants_of(skill));
  // Replaces the registry in the nested run's settings alone; registry_, where this tool looks
  // skills up, stays as it is.
  auto skills = std::make_shared<SkillRegistry>();
  skills->register_skill(*found);
  config.skill_registry = skills;
  config.prompt_slots.role =
      fmt::format("You are executing the '{}' skill.\n\n{}\n\n{}", skill.name, skill.description, skill.content);
  // The grants only narrow: the calling run's rules still hold, and its hooks see
  // the nested run's hook points under the calling run's session.
  if (ctx.caller_guards) {
    config.hook_executor = nested_run_hooks(ctx.caller_guards);
    // This link is also what check_nesting_depth counts. Without it a skill that calls Skill would
    // look like a run at depth 0, and the limit would never be reached.
    config.enclosing_guards = ctx.caller_guards;
  }

  std::string prompt = read->prompt ? *read->prompt : fmt::format("Execute the '{}' skill", skill.name);
  // ctx and config are moved away here, so everything that reads the caller's guards has to come
  // before this line. The client is fetched per call, so a client swapped in the slot is used by
  // the next skill.
  auto loop = std::make_shared<AgentLoop>(std::move(config), std::move(ctx), llm_client_->get(), std::move(executor));
  // The run gets no session id, which is why its hook events take the caller's, and no event
  // sender.
  auto run = run_nested(std::move(loop), std::move(prompt), std::nullopt, std::nullopt);
  NestedRunOutcome outcome = co_await std::move(run);
  if (!outcome.result) {
    // The nested run's failure fails this call only: passed on as the run's own
    // kind of error, it would end the calling run too.
    try {
      // error is set whenever result is empty, which rethrow_exception depends on, as it must not
      // be given a null pointer. Exceptions other than RunError leave this block unchanged.
      std::rethrow_exception(outcome.error);
    } catch (const RunError& e) {
      throw Error::from(e);
    }
  }
  const AgentResult& result = *outcome.result;
  Json usage;
  to_json(usage, result.usage);
  Json metadata{{"skill_name", skill.name}, {"tool_calls", result.tool_calls_count}, {"usage", std::move(usage)}};
  co_return ToolOutput::ok(result.text).with_metadata(std::move(metadata));
}

}  // namespace uruz
