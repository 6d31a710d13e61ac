#include "error.hpp"
#include "session/agent.hpp"
#include "session/agent_session.hpp"

namespace uruz {

std::shared_ptr<AgentSession> Agent::build_session(std::string, std::shared_ptr<LlmClient>, const SessionOptions&) {
  throw CodeError::internal(Error("not built yet"));
}

}  // namespace uruz
