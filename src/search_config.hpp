// The web meta-search settings classes (`SearchConfig`, `SearchEngineConfig`,
// `SearchHealthConfig`) over the search library's own records, shaped like the
// configuration file's `search` section. Plain values: nested settings are copied
// in and out. Lock held.
#pragma once

#include <Python.h>

#include <string>

#include "py/type_builder.hpp"
#include "search/search_config.hpp"

namespace uruz::py {

template <>
struct ValueClass<SearchHealthConfig> {
  static constexpr const char* name = "SearchHealthConfig";
};

template <>
struct ValueClass<SearchEngineConfig> {
  static constexpr const char* name = "SearchEngineConfig";
};

std::string repr(const SearchConfig& config);
std::string repr(const SearchEngineConfig& config);
std::string repr(const SearchHealthConfig& config);

void add_search_config(PyObject* module);
void add_search_engine_config(PyObject* module);
void add_search_health_config(PyObject* module);

}  // namespace uruz::py
