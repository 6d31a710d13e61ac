// Something that takes a prompt and answers it with a text: a session acting as a
// team member, or a team runner's member executor. Held by std::shared_ptr;
// implementations may be called from any task.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

namespace uruz {

class AgentExecutor {
 public:
  virtual ~AgentExecutor() = default;
  // The reply text; throws CodeError when the prompt fails.
  virtual boost::asio::awaitable<std::string> execute(std::string prompt) = 0;
};

}  // namespace uruz
