// The slash-command road of a session prompt: take the session's snapshot, dispatch
// the prompt through the registry, then carry out the action that `compact`, `clear`
// or `model` asked for, so their replies say what was done. The side question
// (BtwQuery) is left to the caller, which answers it. Runs on the caller's executor.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/command_output.hpp"

namespace uruz {

namespace asio = boost::asio;

class CommandRegistry;
class CommandSession;

// None when `input` is not a command (the caller sends it as an ordinary prompt).
asio::awaitable<std::optional<CommandOutput>> run_command(std::shared_ptr<const CommandRegistry> registry,
                                                          std::shared_ptr<CommandSession> session, std::string input);

// Carries out Compact, ClearHistory and SwitchModel on `session`:
// - ClearHistory empties the history; the reply counts the messages removed.
// - Compact compacts the history; the reply is kept.
// - SwitchModel switches after the session's check; the reply is kept.
// A failed compaction or refused model gives "Error: {}" and no action. Other outputs
// come back unchanged.
asio::awaitable<CommandOutput> carry_out(CommandOutput output, std::shared_ptr<CommandSession> session);

}  // namespace uruz
