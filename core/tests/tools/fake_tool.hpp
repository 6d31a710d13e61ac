// A tool for tests whose behaviour is a function given at construction.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tools/tool.hpp"

namespace uruz::testing {

// Lets a test decide what a tool answers without writing a class for it.
class FakeTool final : public Tool {
 public:
  using Body = std::function<ToolOutput(const Json& args, const ToolContext& ctx)>;

  FakeTool(std::string name, Body body, std::string description = "a test tool")
      : name_(std::move(name)), description_(std::move(description)), body_(std::move(body)) {}

  std::string name() const override { return name_; }
  std::string description() const override { return description_; }
  Json parameters() const override { return Json{{"type", "object"}, {"title", name_}}; }
  // Arguments and context are taken by value, so they live in the coroutine frame and the
  // references passed to the body stay valid while it runs. The body runs in one go, and an
  // exception from it reaches whoever awaits the result.
  asio::awaitable<ToolOutput> execute(Json args, ToolContext ctx) override { co_return body_(args, ctx); }

 private:
  std::string name_;
  std::string description_;
  Body body_;
};

// A tool answering with `content` (successfully or not).
inline std::shared_ptr<FakeTool> answering(std::string name, std::string content, bool success = true,
                                           std::string description = "a test tool") {
  // The lambda owns copies of `content` and `success`, so repeated calls give the same answer
  // after this function has returned.
  return std::make_shared<FakeTool>(
      std::move(name),
      [content, success](const Json&, const ToolContext&) {
        return success ? ToolOutput::ok(content) : ToolOutput::error(content);
      },
      std::move(description));
}

}  // namespace uruz::testing
