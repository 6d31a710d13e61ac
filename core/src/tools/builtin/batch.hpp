// The built-in tool "batch": several independent tool calls at once, each in its own
// task, their sections returned in list order. It holds its registry weakly (the
// registry holds the batch tool), applies the executor's guard, boundary rule and
// snapshots to every inner call, and cancels the inner calls when it is dropped.
#pragma once

#include <memory>

#include "tools/tool.hpp"

namespace uruz {

class ToolRegistry;
struct ExecutorChecks;

class BatchTool final : public Tool {
 public:
  BatchTool(std::weak_ptr<ToolRegistry> registry, std::shared_ptr<const ExecutorChecks> checks);
  std::string name() const override;
  std::string description() const override;
  Json parameters() const override;
  asio::awaitable<ToolOutput> execute(Json args, ToolContext ctx) override;

 private:
  std::weak_ptr<ToolRegistry> registry_;
  std::shared_ptr<const ExecutorChecks> checks_;
};

// Adds the batch tool to `registry` as a built-in.
void register_batch(const std::shared_ptr<ToolRegistry>& registry, std::shared_ptr<const ExecutorChecks> checks);

}  // namespace uruz
