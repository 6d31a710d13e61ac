// The agent's whole configuration, read from one HCL document (or a JSON file):
// the model providers and their models, the default model, storage and directory
// settings, limits and the optional sections for memory, the command queue, web
// search, the document tools and MCP servers. Also the model selection that turns
// a "provider/model" name into the settings of an LLM client. A plain value; reading it is a
// pure function of the text and the process environment, from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_memory/memory_config.hpp"
#include "config/provider_config.hpp"
#include "config/storage_backend.hpp"
#include "lane/session_queue_config.hpp"
#include "llm/factory.hpp"
#include "mcp/server_config.hpp"
#include "search/search_config.hpp"
#include "tools/agentic_search_config.hpp"
#include "tools/document_config.hpp"

namespace uruz {

class JsonNode;

struct CodeConfig {
  std::optional<std::string> default_model;  // "provider/model"
  std::vector<ProviderConfig> providers;
  StorageBackend storage_backend = StorageBackend::File;
  std::optional<std::string> sessions_dir;
  std::optional<std::string> storage_url;
  std::vector<std::string> skill_dirs;
  std::vector<std::string> agent_dirs;
  std::optional<size_t> max_tool_rounds;
  std::optional<size_t> thinking_budget;
  std::optional<MemoryConfig> memory;
  std::optional<SessionQueueConfig> queue;
  std::optional<SearchConfig> search;
  std::optional<AgenticSearchConfig> agentic_search;
  std::optional<AgenticParseConfig> agentic_parse;
  std::optional<DefaultParserConfig> default_parser;
  std::vector<McpServerConfig> mcp_servers;

  // Reads inline HCL text. Throws CodeError (Config): "Failed to parse HCL: ..."
  // or "Failed to deserialize HCL config: ...".
  static CodeConfig from_hcl(std::string_view text);

  // Reads a file: HCL, or JSON when the path ends in ".json". Throws CodeError
  // (Config): "Failed to read config file <path>: ..." or "Failed to parse HCL
  // config <path>: <the inner error's display>".
  static CodeConfig from_file(const std::string& path);

  // The provider and model named by `default_model`, or nothing.
  std::optional<std::pair<ProviderConfig, ModelConfig>> default_model_config() const;

  // Client settings for a model of a provider (first provider of that name, first
  // model of that id), or nothing when either is missing or no key is set.
  std::optional<LlmConfig> llm_config(std::string_view provider, std::string_view model) const;

  // `llm_config` for `default_model`.
  std::optional<LlmConfig> default_llm_config() const;

  // The prices of the model named "provider/model" (split at the first "/"), found
  // as `llm_config` finds it; nothing for an unknown model.
  std::optional<ModelCost> model_cost(std::string_view model_name) const;
};

// The record from a JSON value with the configuration's keys (camelCase; snake_case
// aliases at the top level). Throws JsonReadError.
CodeConfig code_config_from_json(const JsonNode& node);

}  // namespace uruz
