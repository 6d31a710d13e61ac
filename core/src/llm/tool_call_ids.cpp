#include "llm/tool_call_ids.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

namespace uruz {

namespace {

bool word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool accepted(const std::string& id, ToolIdForm form) {
  if (form == ToolIdForm::Any) return true;
  if (id.empty()) return false;
  for (char c : id)
    if (!word_byte(c)) return false;
  return true;
}

std::string accepted_form(const std::string& id, ToolIdForm form) {
  if (id.empty()) return "call";
  std::string out = id;
  if (form == ToolIdForm::Word)
    for (char& c : out)
      if (!word_byte(c)) c = '_';
  return out;
}

// The wire ids handed out so far in one request, in message order.
class WireIds {
 public:
  explicit WireIds(ToolIdForm form) : form_(form) {}

  // A wire id for a call (or a result that answers none) with `id`, which no
  // earlier one of the request has.
  std::string claim(const std::string& id) {
    if (accepted(id, form_) && taken_.insert(id).second) return id;
    const std::string base = accepted_form(id, form_);
    std::string wire = base;
    for (size_t n = 2; !taken_.insert(wire).second; ++n) wire = fmt::format("{}_{}", base, n);
    return wire;
  }

 private:
  const ToolIdForm form_;
  std::unordered_set<std::string> taken_;
};

}  // namespace

WireToolIds::WireToolIds(const std::vector<Message>& messages, ToolIdForm form) {
  WireIds ids(form);
  auto note = [&](const void* block, const std::string& id, std::string wire) {
    if (wire != id) changed_.emplace(block, std::move(wire));
  };
  // The wire ids of the last answer's calls by their ids, in call order, and how
  // many of each are answered: the results after it answer them, up to the first
  // message holding anything else, the k-th result with an id the k-th call with it.
  struct Calls {
    std::vector<std::string> wires;
    size_t answered = 0;
  };
  std::unordered_map<std::string, Calls> answering;
  for (const auto& message : messages) {
    const bool answer = message.role == "assistant";
    if (answer) answering.clear();
    bool other = !answer && message.content.empty();
    for (const auto& block : message.content) {
      if (const auto* use = block.as<ContentBlock::ToolUse>()) {
        std::string wire = ids.claim(use->id);
        if (answer) answering[use->id].wires.push_back(wire);
        note(use, use->id, std::move(wire));
      } else if (const auto* result = block.as<ContentBlock::ToolResult>()) {
        auto calls = answering.find(result->tool_use_id);
        if (calls != answering.end() && calls->second.answered < calls->second.wires.size())
          note(result, result->tool_use_id, calls->second.wires[calls->second.answered++]);
        else note(result, result->tool_use_id, ids.claim(result->tool_use_id));
      } else {
        other = other || !answer;
      }
    }
    if (other) answering.clear();
  }
}

const std::string& WireToolIds::of(const ContentBlock::ToolUse& use) const {
  if (changed_.empty()) return use.id;
  auto found = changed_.find(&use);
  return found == changed_.end() ? use.id : found->second;
}

const std::string& WireToolIds::of(const ContentBlock::ToolResult& result) const {
  if (changed_.empty()) return result.tool_use_id;
  auto found = changed_.find(&result);
  return found == changed_.end() ? result.tool_use_id : found->second;
}

}  // namespace uruz
