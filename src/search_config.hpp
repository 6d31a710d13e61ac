// The web meta-search settings classes (`SearchConfig`, `SearchEngineConfig`,
// `SearchHealthConfig`), shaped like the configuration file's `search` section.
// Plain values: nested settings are copied in and out. Lock held.
#pragma once

#include <Python.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace uruz::py {

struct PySearchHealthConfig {
  static constexpr const char* kClassName = "SearchHealthConfig";
  uint32_t max_failures = 3;
  uint64_t suspend_seconds = 60;
};

struct PySearchEngineConfig {
  static constexpr const char* kClassName = "SearchEngineConfig";
  bool enabled = true;
  double weight = 1.0;
  std::optional<uint64_t> timeout;
};

struct PySearchConfig {
  uint64_t timeout = 10;
  std::optional<PySearchHealthConfig> health;
  std::map<std::string, PySearchEngineConfig> engines;
};

std::string repr(const PySearchConfig& config);
std::string repr(const PySearchEngineConfig& config);
std::string repr(const PySearchHealthConfig& config);

// Positions 23 to 25 of the module's classes, in this order.
void add_search_config(PyObject* module);
void add_search_engine_config(PyObject* module);
void add_search_health_config(PyObject* module);

}  // namespace uruz::py
