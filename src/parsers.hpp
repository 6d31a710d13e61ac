// The document-parser configuration classes (`DefaultParserOcrConfig`,
// `DefaultParserConfig`), the `DocumentParserRegistry` choice a session can be
// given, and `SkillPlugin`, a named list of skill texts a session mounts. All are
// plain values read when a session is built, the registry an engine one built at
// once. Lock held.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace uruz {
class DocumentParserRegistry;
}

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

// One engine registry, built when the Python object is made (no parsers, the
// default ones, or the default parser with a given configuration) and never changed;
// every session built from options holding the object shares it.
struct PyDocumentParserRegistry {
  std::shared_ptr<const DocumentParserRegistry> registry;
};

struct PySkillPlugin {
  std::string name;
  std::vector<std::string> skills;
};

std::string repr(const PyDefaultParserOcrConfig& config);
std::string repr(const PyDefaultParserConfig& config);
std::string repr(const PyDocumentParserRegistry& registry);
std::string repr(const PySkillPlugin& plugin);

void add_default_parser_ocr_config(PyObject* module);
void add_default_parser_config(PyObject* module);
void add_document_parser_registry(PyObject* module);
void add_skill_plugin(PyObject* module);

}  // namespace uruz::py
