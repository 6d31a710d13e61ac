/*
 * Turns the document tools' configuration sections into JSON and back. Writing starts from an
 * empty object and adds each key under its camelCase name, leaving out optionals that hold
 * nothing. Reading starts from a default-constructed struct and hands the node, a list of key
 * names and a callback to `read_record`; the callback gets a key's position in that list and
 * stores the value in the matching field. The parser section nests the OCR section in both
 * directions.
 */
#include "tools/document_config.hpp"

#include "json/json_read.hpp"

namespace uruz {

using json::read_record;
using json::RecordShape;

namespace {
using json::presence_marks::D;
}

void to_json(OrderedJson& out, const AgenticParseConfig& config) {
  out = OrderedJson::object();
  out["enabled"] = config.enabled;
  out["defaultStrategy"] = config.default_strategy;
  out["maxChars"] = config.max_chars;
}

void to_json(OrderedJson& out, const DefaultParserOcrConfig& config) {
  out = OrderedJson::object();
  out["enabled"] = config.enabled;
  if (config.model) out["model"] = *config.model;
  if (config.prompt) out["prompt"] = *config.prompt;
  out["maxImages"] = config.max_images;
  out["dpi"] = config.dpi;
}

void to_json(OrderedJson& out, const DefaultParserConfig& config) {
  out = OrderedJson::object();
  out["enabled"] = config.enabled;
  out["maxFileSizeMb"] = config.max_file_size_mb;
  // Converted by the OCR overload above; without an OCR section the key is absent rather than
  // null.
  if (config.ocr) out["ocr"] = *config.ocr;
}

// For {"maxChars": 500} the callback runs with i = 2 and sets `max_chars`, while `enabled` stays
// true and `default_strategy` stays "auto".
AgenticParseConfig agentic_parse_config_from_json(const JsonNode& node) {
  // Built once, on the first call, and never destroyed, so it stays usable while other statics are
  // torn down at exit.
  static const RecordShape& shape =
      *new RecordShape{"struct AgenticParseConfig", {{"enabled", D}, {"defaultStrategy", D}, {"maxChars", D}}};
  AgenticParseConfig out;
  read_record(node, shape, [&](size_t i, const JsonNode& v) {
    switch (i) {
      case 0: out.enabled = json::read_bool(v); break;
      case 1: out.default_strategy = json::read_string(v); break;
      case 2: out.max_chars = json::read_usize(v); break;
    }
  });
  return out;
}

DefaultParserOcrConfig default_parser_ocr_config_from_json(const JsonNode& node) {
  static const RecordShape& shape = *new RecordShape{
      "struct DefaultParserOcrConfig", {{"enabled", D}, {"model", D}, {"prompt", D}, {"maxImages", D}, {"dpi", D}}};
  DefaultParserOcrConfig out;
  read_record(node, shape, [&](size_t i, const JsonNode& v) {
    // The case numbers are positions in the shape's key list: inserting or reordering a key there
    // means renumbering here, or values land in the wrong fields.
    switch (i) {
      case 0: out.enabled = json::read_bool(v); break;
      case 1: out.model = json::read_optional<std::string>(&v, json::read_string); break;
      case 2: out.prompt = json::read_optional<std::string>(&v, json::read_string); break;
      case 3: out.max_images = json::read_usize(v); break;
      case 4: out.dpi = json::read_u32(v); break;
    }
  });
  return out;
}

DefaultParserConfig default_parser_config_from_json(const JsonNode& node) {
  static const RecordShape& shape =
      *new RecordShape{"struct DefaultParserConfig", {{"enabled", D}, {"maxFileSizeMb", D}, {"ocr", D}}};
  DefaultParserConfig out;
  read_record(node, shape, [&](size_t i, const JsonNode& v) {
    switch (i) {
      case 0: out.enabled = json::read_bool(v); break;
      case 1: out.max_file_size_mb = json::read_u64(v); break;
      case 2: out.ocr = json::read_optional<DefaultParserOcrConfig>(&v, default_parser_ocr_config_from_json); break;
    }
  });
  return out;
}

}  // namespace uruz
