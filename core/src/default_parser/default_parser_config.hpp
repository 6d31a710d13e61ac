// The settings of the built-in document parser: its size limit and its optional
// OCR fallback for PDF files. Plain values; each key defaults on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace uruz {

struct DefaultParserOcrConfig {
  bool enabled = true;  // on once the section is present
  std::optional<std::string> model;
  std::optional<std::string> prompt;
  size_t max_images = 8;
  uint32_t dpi = 144;
};

struct DefaultParserConfig {
  bool enabled = true;
  uint64_t max_file_size_mb = 50;
  std::optional<DefaultParserOcrConfig> ocr;
};

}  // namespace uruz
