// The hook executor that hands a session's hook points to an outside hook server.
// Points that may change or stop the agent (before a tool, a generation or a
// prompt) wait for the server's verdict; the others go out as notifications from
// detached tasks. Every failure on the way allows: the server stops the agent only
// by answering. Safe to fire from several tasks at once; it holds no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "hooks/engine.hpp"

namespace uruz::ekt {
class EktClient;
struct Transport;
}  // namespace uruz::ekt

namespace uruz {

class EktHookExecutor final : public HookExecutor {
 public:
  // Builds the client the configuration names and runs its handshake. Throws the
  // client's EktError when either fails.
  static boost::asio::awaitable<std::shared_ptr<EktHookExecutor>> connect(ekt::Transport transport);
  // Over a client whose handshake is done.
  explicit EktHookExecutor(std::shared_ptr<const ekt::EktClient> client);

  // Its own id, apart from the client's session and agent ids that events carry.
  const std::string& agent_id() const { return agent_id_; }

  // "EktHookExecutor { agent_id: \"...\", depth: 0 }"
  std::string debug_text() const override;
  boost::asio::awaitable<HookResult> fire(HookEvent event) override;

 private:
  std::string agent_id_;
  std::shared_ptr<const ekt::EktClient> client_;
  uint32_t depth_ = 0;
};

}  // namespace uruz
