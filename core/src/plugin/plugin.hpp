// An extension handed to session construction: it loads itself against the
// session (its tool registry, the model client, skill registry and document
// parsers) and contributes skills to the session's skill registry. Implementations are shared and must be
// safe to call from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace uruz {

class LlmClient;
class Skill;
class SkillRegistry;
class DocumentParserRegistry;
class ToolRegistry;

// What a plugin is given when it loads.
struct PluginContext {
  std::shared_ptr<LlmClient> llm_client;                           // the agent's default client
  std::shared_ptr<SkillRegistry> skill_registry;                   // the session's registry
  std::shared_ptr<const DocumentParserRegistry> document_parsers;  // may be null
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  virtual std::string version() const = 0;
  virtual std::vector<std::string> tool_names() const = 0;
  // May register tools into the session's registry. Throws Error when the plugin
  // cannot load; its skills are then not used.
  virtual void load(const std::shared_ptr<ToolRegistry>& tools, const PluginContext& context) = 0;
  virtual void unload() {}
  virtual std::string description() const { return {}; }
  virtual std::vector<std::shared_ptr<Skill>> skills() const = 0;
};

using PluginPtr = std::shared_ptr<Plugin>;

}  // namespace uruz
