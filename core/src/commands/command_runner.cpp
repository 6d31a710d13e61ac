/*
 * Runs one slash command end to end as coroutines. The prompt is tested first, then dispatched
 * against a snapshot of the session, and the action its reply asks for is carried out on the live
 * session before the reply is returned. Both coroutines take their arguments by value, so the
 * session stays alive while an action is awaited.
 */
#include "commands/command_runner.hpp"

#include <optional>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "commands/command_registry.hpp"
#include "commands/command_session.hpp"

namespace uruz {

asio::awaitable<std::optional<CommandOutput>> run_command(std::shared_ptr<const CommandRegistry> registry,
                                                          std::shared_ptr<CommandSession> session, std::string input) {
  if (!CommandRegistry::is_command(input)) co_return std::nullopt;
  // The snapshot is taken once the input is known to be a command, and before `session` is moved
  // away below.
  auto output = registry->dispatch(input, snapshot_context(*session));
  if (!output) co_return std::nullopt;
  co_return co_await carry_out(std::move(*output), std::move(session));
}

asio::awaitable<CommandOutput> carry_out(CommandOutput output, std::shared_ptr<CommandSession> session) {
  if (!output.action) co_return output;
  if (output.action->kind == CommandAction::Kind::ClearHistory) {
    output.text = fmt::format("Cleared {} messages.", session->clear_history());
    co_return output;
  }
  // A failure of the session's action is the command's answer; a cancelled wait is
  // passed on.
  std::optional<std::string> failure;
  try {
    switch (output.action->kind) {
      case CommandAction::Kind::Compact: co_await session->compact(); break;
      case CommandAction::Kind::SwitchModel: co_await session->switch_model(output.action->payload); break;
      case CommandAction::Kind::ClearHistory:
      case CommandAction::Kind::BtwQuery: break;
    }
  } catch (const boost::system::system_error& e) {
    // system_error derives from std::exception, so this handler has to come first; otherwise a
    // cancellation would turn into an "Error: " reply.
    if (e.code() == asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) co_return CommandOutput::plain(fmt::format("Error: {}", *failure));
  co_return output;
}

}  // namespace uruz
