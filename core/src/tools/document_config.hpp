// The configuration sections of the document tools: the agentic parse tool
// (`agenticParse`) and the built-in document parser with its optional OCR fallback
// for PDF files (`defaultParser`). Plain values; each key defaults on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "default_parser/default_parser_config.hpp"
#include "json/json.hpp"

namespace uruz {

class JsonNode;

struct AgenticParseConfig {
  bool enabled = true;
  std::string default_strategy = "auto";
  size_t max_chars = 8000;
};

// Keys "enabled", "defaultStrategy", "maxChars", "model", "prompt", "maxImages",
// "dpi", "maxFileSizeMb", "ocr"; unset optionals are left out.
void to_json(OrderedJson& out, const AgenticParseConfig& config);
void to_json(OrderedJson& out, const DefaultParserOcrConfig& config);
void to_json(OrderedJson& out, const DefaultParserConfig& config);

// Throw JsonReadError.
AgenticParseConfig agentic_parse_config_from_json(const JsonNode& node);
DefaultParserOcrConfig default_parser_ocr_config_from_json(const JsonNode& node);
DefaultParserConfig default_parser_config_from_json(const JsonNode& node);

}  // namespace uruz
