// The parser for rich documents (PDF, office and OpenDocument files, e-books,
// markup, RTF, e-mail), choosing a reader by extension, and the OCR service a host
// may hand it for PDF files whose text looks poor. Immutable; any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "default_parser/default_parser_config.hpp"
#include "document_parser/document_parser.hpp"

namespace uruz {

// Recognises the text of a PDF file. Supplied by a host; must be safe for
// concurrent calls. The settings other than `enabled` are the provider's to read.
class DocumentOcrProvider {
 public:
  virtual ~DocumentOcrProvider() = default;
  // Shown in log lines.
  virtual std::string name() const = 0;
  // The recognised text of the whole document, or nothing. Throws on failure; what()
  // is logged.
  virtual std::optional<std::string> ocr_pdf(const std::filesystem::path& path,
                                             const DefaultParserOcrConfig& config) const = 0;
};

class DefaultParser final : public DocumentParser {
 public:
  explicit DefaultParser(DefaultParserConfig config, std::shared_ptr<const DocumentOcrProvider> ocr = nullptr)
      : config_(std::move(config)), ocr_(std::move(ocr)) {}

  std::string name() const override { return "default-parser"; }
  std::vector<std::string> supported_extensions() const override;
  uint64_t max_file_size() const override { return config_.max_file_size_mb * 1048576; }
  std::string parse_file(const DocumentFile& file) const override;
  ParsedDocument parse_document_file(const DocumentFile& file) const override;

  const DefaultParserConfig& config() const { return config_; }

 protected:
  // For the ZIP-based formats "failed to open zip container {path}".
  DocumentParseError read_error(const std::filesystem::path& path, std::string_view cause) const override;

 private:
  ParsedDocument read_pdf(const DocumentFile& file) const;
  // The text to use for a PDF whose extractor gave `extracted`.
  std::string ocr_decision(const std::filesystem::path& path, std::string extracted) const;

  DefaultParserConfig config_;
  std::shared_ptr<const DocumentOcrProvider> ocr_;
};

// Whether extracted text is good enough to keep without OCR: at least 80
// characters, 20 words, and letters and digits at least 0.45 of the characters
// (32-bit arithmetic), all counted on the trimmed text.
bool pdf_text_looks_good(std::string_view text);

}  // namespace uruz
