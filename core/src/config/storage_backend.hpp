// The kind of session storage named by the configuration and kept in a saved
// session's configuration: "memory", "file" or "custom". Plain value.
#pragma once

#include <string_view>

#include "json/json.hpp"

namespace uruz {

class JsonNode;

enum class StorageBackend { Memory, File, Custom };

// "memory", "file", "custom".
std::string_view storage_backend_name(StorageBackend backend);

void to_json(Json& out, const StorageBackend& backend);
void to_json(OrderedJson& out, const StorageBackend& backend);

// A lower-case name, or an object with that name as its single key and a null
// value. Throws JsonReadError.
StorageBackend storage_backend_from_json(const JsonNode& node);

}  // namespace uruz
