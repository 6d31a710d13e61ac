// The tool definitions offered to the model in one request: an immutable list that
// every copy shares, so handing it from the registry to the loop and on to a
// model client copies a pointer, never the schemas. Any thread may read it.
#pragma once

#include <initializer_list>
#include <memory>
#include <vector>

#include "llm/message.hpp"

namespace uruz {

class ToolList {
 public:
  // No tools.
  ToolList() = default;
  // Takes the definitions; implicit, so a vector or a brace list is a list.
  ToolList(std::vector<ToolDefinition> tools);  // NOLINT(google-explicit-constructor)
  ToolList(std::initializer_list<ToolDefinition> tools);

  const ToolDefinition* begin() const { return items().data(); }
  const ToolDefinition* end() const { return items().data() + items().size(); }
  size_t size() const { return items().size(); }
  bool empty() const { return items().empty(); }
  const ToolDefinition& operator[](size_t i) const { return items()[i]; }

  // The definitions, in their order.
  const std::vector<ToolDefinition>& items() const;

 private:
  std::shared_ptr<const std::vector<ToolDefinition>> items_;
};

}  // namespace uruz
