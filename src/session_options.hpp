// `SessionOptions`: the per-session overrides a host fills before opening a
// session. A plain mutable record: setters check only the Python type; stores,
// providers, registries, plugins and transports are kept by reference and
// recognised by their class when a session is built; the queue configuration is
// kept as a private copy. Lock held.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "py/ref.hpp"
#include "queue_config.hpp"

namespace uruz::py {

// A skill added with add_persona or add_instruction: kind is "persona" or
// "instruction"; the name holds no control character.
struct InlineSkill {
  std::string name;
  std::string kind;
  std::string content;
};

// The options' plain values: everything but the object references. The snapshot
// that leaves the interpreter lock shares them.
struct SessionOptionValues {
  std::optional<std::string> model;
  bool builtin_skills = false;
  std::vector<std::string> skill_dirs;
  std::vector<std::string> agent_dirs;
  std::optional<SessionQueueConfig> queue_config;  // a private copy
  bool auto_compact = false;
  std::optional<float> auto_compact_threshold;
  std::optional<std::string> role;
  std::optional<std::string> guidelines;
  std::optional<std::string> response_style;
  std::optional<std::string> extra;
  std::vector<InlineSkill> inline_skills;
  std::optional<size_t> max_tool_rounds;
  std::optional<uint32_t> max_parse_retries;
  std::optional<uint64_t> tool_timeout_ms;
  std::optional<uint32_t> circuit_breaker_threshold;
  std::optional<float> temperature;
  std::optional<size_t> thinking_budget;
  std::optional<bool> continuation_enabled;
  std::optional<uint32_t> max_continuation_turns;
  std::optional<std::string> session_id;
  bool planning = false;
  bool goal_tracking = false;
  bool auto_save = false;
};

// Every field starts unset; unset means the engine's default applies. Object
// references are empty when unset. Copying needs the interpreter lock.
struct PySessionOptions : SessionOptionValues {
  Ref memory_store;
  Ref session_store;
  Ref security_provider;
  Ref document_parser_registry;
  std::vector<Ref> plugins;
  Ref ekt_transport;
};

std::string repr(const PySessionOptions& options);

void add_session_options(PyObject* module);

}  // namespace uruz::py
