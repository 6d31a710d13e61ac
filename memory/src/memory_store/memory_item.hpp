// One remembered item of the long-term memory, its kind, the slim copy of it a
// store keeps in its index, and the relevance score that ranks items by
// importance and age. Plain values: copy them freely; the functions are pure
// (the clock aside) and safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "memory_store/memory_settings.hpp"
#include "utc_time.hpp"

namespace uruz {

class JsonNode;

// Written as "episodic", "semantic", "procedural", "working".
enum class MemoryType { Episodic, Semantic, Procedural, Working };

std::string_view memory_type_name(MemoryType type);

struct MemoryItem {
  std::string id;
  std::string content;
  UtcTime timestamp;
  float importance = 0.5f;
  // In insertion order; a tag may repeat.
  std::vector<std::string> tags;
  MemoryType memory_type = MemoryType::Episodic;
  std::map<std::string, std::string> metadata;
  uint32_t access_count = 0;
  std::optional<UtcTime> last_accessed;
  // The lower-case form of `content`; not part of the JSON form, so empty in an
  // item read from JSON until its reader fills it.
  std::string content_lower;

  // A new item: its lower-case form, a fresh random id, stamped now, importance 0.5.
  static MemoryItem create(std::string content);

  // Clamped into [0, 1]; a value that is not a number gives 0.5, so every stored
  // importance is a finite number.
  MemoryItem with_importance(float value) &&;
  // Appended at the end, even when the tag is there already.
  MemoryItem with_tag(std::string tag) &&;
  // Replaces an earlier value of the key.
  MemoryItem with_metadata(std::string key, std::string value) &&;

  // The relevance at this moment with the default weights (decay 30 days,
  // importance 0.7, recency 0.3).
  float relevance_score() const;
};

// What a store's index keeps of an item.
struct IndexEntry {
  std::string id;
  std::string content_lower;
  std::vector<std::string> tags;
  float importance = 0.5f;
  UtcTime timestamp;
  MemoryType memory_type = MemoryType::Episodic;

  // `content_lower` computed afresh from the item's `content`.
  static IndexEntry from_item(const MemoryItem& item);
};

// importance × importance weight + recency weight × exp(−age / decay), the age in
// whole seconds (cut toward zero) from `timestamp` to `now`, in 32-bit floats.
float relevance(float importance, UtcTime timestamp, UtcTime now, const RelevanceConfig& weights = {});

// Keys "id", "content", "timestamp", "importance", "tags", "memory_type",
// "metadata", "access_count", "last_accessed" (null when absent).
void to_json(OrderedJson& out, const MemoryItem& item);
// The item file: that object indented two spaces per level, no line break at the end.
std::string memory_item_to_text(const MemoryItem& item);
// Throws JsonReadError: a missing key other than "last_accessed", a key twice, a
// wrong type, an unknown memory type, a timestamp that is not RFC 3339. Unknown
// keys are skipped; `content_lower` is left empty.
MemoryItem memory_item_from_json(const JsonNode& node);
MemoryItem memory_item_from_text(std::string_view text);

// One entry as compact JSON: "id", "content_lower", "tags", "importance",
// "timestamp", "memory_type".
std::string index_entry_to_text(const IndexEntry& entry);
IndexEntry index_entry_from_json(const JsonNode& node);
// The index file: a compact JSON array of entries. Throws JsonReadError.
std::vector<IndexEntry> index_from_text(std::string_view text);

}  // namespace uruz
