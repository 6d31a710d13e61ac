// The tool-call ids of one request, in a form its provider accepts. A conversation
// keeps the ids that the models which made it handed out, and after a switch of
// model another provider may refuse them: the messages protocol takes only ids of
// letters, digits, "_" and "-" (an OpenAI-compatible server may hand out
// "functions.read:0" or "call 0"), and neither protocol takes one id for two calls
// of a request (a server that numbers the calls of each answer from 0 repeats them).
//
// Each call of a request gets a wire id, and the results that answer it (those in
// the messages right after its answer, as the conversation pairs them: where calls
// of an answer share an id, the k-th result with it answers the k-th call) the
// same one:
// - an id the form accepts that no earlier call of the request has stays as it is;
// - any other becomes its accepted form (each byte outside the form replaced by
//   "_", "call" for an empty id), followed by "_2", "_3" ... when an earlier call
//   of the request already has that.
// A call's wire id depends only on the messages up to it, so the requests of a
// growing conversation keep the ids of the ones before; no two calls share one. The
// conversation itself is never changed: a client writes each block's wire id in
// its place. Any thread may read a made mapping.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "llm/message.hpp"

namespace uruz {

enum class ToolIdForm {
  Any,   // any text (chat completions)
  Word,  // ^[a-zA-Z0-9_-]+$ (messages)
};

class WireToolIds {
 public:
  // The mapping for a request of `messages`, which must outlive it and stay as
  // they are: blocks are known by their place in memory.
  WireToolIds(const std::vector<Message>& messages, ToolIdForm form);

  // The id to send for a tool use or a tool result of those messages (its own id
  // for a block of any other message).
  const std::string& of(const ContentBlock::ToolUse& use) const;
  const std::string& of(const ContentBlock::ToolResult& result) const;

 private:
  // The wire ids that differ from the block's own; empty in the common case.
  std::unordered_map<const void*, std::string> changed_;
};

}  // namespace uruz
