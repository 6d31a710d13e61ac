// The engine's three ways of calling back into Python, each an engine interface
// implemented over one Python callable:
// - `PythonCallbackHandler` (a HookHandler): a hook function sees the event as a
//   dict and answers continue, block, retry or skip;
// - `PythonCommand` (a SessionCommand): a callable run as a lane-queue work item
//   on the runtime's blocking pool; its return value is the item's JSON result;
// - `PySlashCommand` (a SlashCommand): a command function given the argument text
//   and a context dict, answering with a text.
// They are called on whatever engine thread needs them and take the interpreter
// lock there themselves, through the exit gate (py/gil.hpp): once exit has begun a
// hook lets the action go on, a command fails and a work item fails, and exit does
// not wait for the Python function itself, which may never return. None is called
// with an engine lock held. Their Python references may be dropped on any thread.
#pragma once

#include <Python.h>

#include <string>

#include "commands/slash_command.hpp"
#include "hooks/engine.hpp"
#include "py/python_ref.hpp"
#include "queue/session_queue.hpp"

namespace uruz::py {

// The pending Python exception as "QualifiedTypeName: message", cleared. Call with
// the lock held and an exception set.
std::string take_exception_text();

// The hook reply a Python hook function's return value stands for. Never fails;
// anything it cannot read means continue. Call with the lock held.
HookResponse parse_py_hook_response(PyObject* reply);

class PythonCallbackHandler final : public HookHandler {
 public:
  explicit PythonCallbackHandler(PythonRef callable) : callable_(std::move(callable)) {}
  HookResponse handle(const HookEvent& event) override;

 private:
  PythonRef callable_;
};

class PythonCommand final : public SessionCommand {
 public:
  explicit PythonCommand(PythonRef callable) : callable_(std::move(callable)) {}
  boost::asio::awaitable<Json> execute() override;
  std::string command_type() const override { return "python"; }

 private:
  PythonRef callable_;
};

class PySlashCommand final : public SlashCommand {
 public:
  PySlashCommand(std::string name, std::string description, PythonRef handler)
      : name_(std::move(name)), description_(std::move(description)), handler_(std::move(handler)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return description_; }
  CommandOutput execute(const std::string& args, const CommandContext& ctx) const override;

 private:
  std::string name_;
  std::string description_;
  PythonRef handler_;
};

}  // namespace uruz::py
