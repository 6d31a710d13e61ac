/*
 * Holds the list behind a shared pointer that stays null when there are no tools; `items()` then
 * returns one static empty vector, so callers need no null check.
 */
#include "llm/tool_list.hpp"

namespace uruz {

namespace {
const std::vector<ToolDefinition> kNone;
}  // namespace

ToolList::ToolList(std::vector<ToolDefinition> tools)
    : items_(tools.empty() ? nullptr : std::make_shared<const std::vector<ToolDefinition>>(std::move(tools))) {}

ToolList::ToolList(std::initializer_list<ToolDefinition> tools) : ToolList(std::vector<ToolDefinition>(tools)) {}

const std::vector<ToolDefinition>& ToolList::items() const { return items_ ? *items_ : kNone; }

}  // namespace uruz
