#include "commands/command_runner.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <exception>

#include "commands/command_registry.hpp"
#include "commands/command_session.hpp"

namespace uruz {

namespace {
// The text of a failure of the session's action; a cancelled wait is passed on.
std::string failure_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
}
}  // namespace

asio::awaitable<std::optional<CommandOutput>> run_command(std::shared_ptr<const CommandRegistry> registry,
                                                          std::shared_ptr<CommandSession> session,
                                                          std::string input) {
  if (!CommandRegistry::is_command(input)) co_return std::nullopt;
  auto output = registry->dispatch(input, snapshot_context(*session));
  if (!output) co_return std::nullopt;
  co_return co_await carry_out(std::move(*output), std::move(session));
}

asio::awaitable<CommandOutput> carry_out(CommandOutput output, std::shared_ptr<CommandSession> session) {
  if (!output.action) co_return output;
  std::exception_ptr failure;
  switch (output.action->kind) {
    case CommandAction::Kind::ClearHistory:
      output.text = fmt::format("Cleared {} messages.", session->clear_history());
      co_return output;
    case CommandAction::Kind::Compact:
      try {
        co_await session->compact();
      } catch (...) {
        failure = std::current_exception();
      }
      break;
    case CommandAction::Kind::SwitchModel:
      try {
        co_await session->switch_model(output.action->payload);
      } catch (...) {
        failure = std::current_exception();
      }
      break;
    case CommandAction::Kind::BtwQuery:
      break;
  }
  if (failure) co_return CommandOutput::plain(fmt::format("Error: {}", failure_text(failure)));
  co_return output;
}

}  // namespace uruz
