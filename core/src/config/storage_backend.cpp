/*
 * Converts the storage kind to and from its name, using the enumerator's numeric value as the
 * index into one shared table.
 */
#include "config/storage_backend.hpp"

#include <array>

#include "json/json_read.hpp"

namespace uruz {

namespace {
// Must keep the order of the enumerators, since both directions cast between index and enumerator.
constexpr std::array<std::string_view, 3> kNames = {"memory", "file", "custom"};
}

std::string_view storage_backend_name(StorageBackend backend) { return kNames[static_cast<size_t>(backend)]; }

void to_json(Json& out, const StorageBackend& backend) { out = std::string(storage_backend_name(backend)); }
void to_json(OrderedJson& out, const StorageBackend& backend) { out = std::string(storage_backend_name(backend)); }

StorageBackend storage_backend_from_json(const JsonNode& node) {
  return static_cast<StorageBackend>(json::read_unit_variant(node, "enum StorageBackend", kNames));
}

}  // namespace uruz
