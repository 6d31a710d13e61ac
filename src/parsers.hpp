// The document-parser configuration classes (`DefaultParserOcrConfig`,
// `DefaultParserConfig`), the `DocumentParserRegistry` choice a session can be
// given, and `SkillPlugin`, a named list of skill texts a session mounts. All are
// plain values read when a session is built. Lock held.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace uruz::py {

struct PyDefaultParserOcrConfig {
  static constexpr const char* kClassName = "DefaultParserOcrConfig";
  std::optional<std::string> model;
  std::optional<std::string> prompt;
  uint64_t max_images = 8;
  uint32_t dpi = 144;
  bool enabled = false;
};

struct PyDefaultParserConfig {
  static constexpr const char* kClassName = "DefaultParserConfig";
  std::optional<PyDefaultParserOcrConfig> ocr;
  uint64_t max_file_size_mb = 50;
  bool enabled = true;
};

// Which parser registry a session gets: none at all (`empty`), the default one
// (no configuration), or one whose default parser has `config`. Fixed when the
// Python object is made; every session built from it gets that registry.
struct PyDocumentParserRegistry {
  bool empty = false;
  std::optional<PyDefaultParserConfig> config;
};

struct PySkillPlugin {
  std::string name;
  std::vector<std::string> skills;
};

std::string repr(const PyDefaultParserOcrConfig& config);
std::string repr(const PyDefaultParserConfig& config);
std::string repr(const PyDocumentParserRegistry& registry);
std::string repr(const PySkillPlugin& plugin);

// Positions 13 to 16 of the module's classes, in this order.
void add_default_parser_ocr_config(PyObject* module);
void add_default_parser_config(PyObject* module);
void add_document_parser_registry(PyObject* module);
void add_skill_plugin(PyObject* module);

}  // namespace uruz::py
