// Outside sources of context for a run. A provider is asked once per run, before
// the first turn, and told when the run has produced its answer. Providers are
// shared and may be called from several tasks at once. The engine ships none.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace uruz {

enum class ContextType { Memory, Resource, Skill };
enum class ContextDepth { Brief, Standard, Detailed };

// "Memory", "Resource", "Skill".
const char* context_type_name(ContextType type);

struct ContextQuery {
  std::string query;
  std::vector<ContextType> context_types{ContextType::Resource};
  ContextDepth depth = ContextDepth::Standard;
  uint64_t max_results = 10;
  uint64_t max_tokens = 4000;
  std::optional<std::string> session_id;
  std::map<std::string, std::string> filters;

  static ContextQuery create(std::string query);
  ContextQuery& with_session_id(std::string id);
};

struct ContextItem {
  std::string id;
  std::string content;
  std::optional<std::string> source;
  ContextType type = ContextType::Resource;
  std::map<std::string, std::string> metadata;

  // <context source="..." type="..."> content </context>; nothing is escaped.
  std::string to_xml() const;
};

struct ContextResult {
  std::vector<ContextItem> items;
  uint64_t total_tokens = 0;
  std::string provider;

  std::string to_xml() const;
};

class ContextProvider {
 public:
  virtual ~ContextProvider() = default;
  virtual std::string name() const = 0;
  // Throws on failure.
  virtual boost::asio::awaitable<ContextResult> query(ContextQuery query) = 0;
  virtual boost::asio::awaitable<void> on_turn_complete(std::string session_id, std::string prompt,
                                                        std::string response) = 0;
};

using ContextProviderPtr = std::shared_ptr<ContextProvider>;

}  // namespace uruz
