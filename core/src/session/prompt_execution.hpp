// The types that a session's prompt operations (send, stream, attachments, cancel,
// save, side questions) use in their declarations and state, gathered for the
// session's header.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/agent_executor.hpp"
#include "agent/event.hpp"
#include "agent/loop.hpp"
#include "commands/command_context.hpp"
#include "commands/command_session.hpp"
#include "llm/message.hpp"
#include "runtime/channel.hpp"
#include "runtime/join_handle.hpp"
#include "session/btw_context.hpp"
#include "session/run_forwarding.hpp"
#include "session/running_prompts.hpp"
#include "session/usage_totals.hpp"

namespace uruz {

class CommandRegistry;
class LlmClient;

// A streamed prompt as its caller holds it: the events of the run, ending after the
// last one, and the task that finishes the prompt. Dropping `finished` detaches it;
// dropping `events` does not stop the run.
struct PromptStream {
  runtime::Receiver<AgentEvent> events;
  runtime::JoinHandle<void> finished;
};

}  // namespace uruz
