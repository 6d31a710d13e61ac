/*
 * Lets a team open its members' sessions on one agent. A member's options are translated into
 * session options, and the session that the agent opens is returned under the team's AgentExecutor
 * interface.
 */
#include "session/team_member_sessions.hpp"

#include "session/agent.hpp"
#include "session/agent_session.hpp"
#include "subagent/agent_definition.hpp"

namespace uruz {

namespace {

class AgentMemberSessions final : public MemberSessionMaker {
 public:
  explicit AgentMemberSessions(std::shared_ptr<Agent> agent) : agent_(std::move(agent)) {}

  asio::awaitable<std::shared_ptr<AgentExecutor>> session_for_agent(std::string workspace, AgentDefinition definition,
                                                                    std::optional<TeamMemberOptions> options) override {
    // Session options only when the member sets something a session takes.
    std::optional<SessionOptions> session_options;
    // With none of the three set, the agent receives nullopt rather than an options object full of
    // defaults.
    if (options && (options->model || options->prompt_slots || options->max_tool_rounds)) {
      SessionOptions o;
      o.model = options->model;
      o.prompt_slots = options->prompt_slots;
      // Copied only when set, so an absent limit leaves the default of SessionOptions in place.
      if (options->max_tool_rounds) o.max_tool_rounds = static_cast<size_t>(*options->max_tool_rounds);
      session_options = std::move(o);
    }
    auto opening = agent_->session_for_agent(std::move(workspace), std::move(definition), std::move(session_options));
    std::shared_ptr<AgentSession> session = co_await std::move(opening);
    co_return session;
  }

 private:
  // Shared ownership keeps the agent alive for as long as the maker exists.
  std::shared_ptr<Agent> agent_;
};

}  // namespace

std::shared_ptr<MemberSessionMaker> member_sessions_of(std::shared_ptr<Agent> agent) {
  return std::make_shared<AgentMemberSessions>(std::move(agent));
}

}  // namespace uruz
