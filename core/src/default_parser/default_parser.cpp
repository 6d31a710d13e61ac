/*
 * Routes a document to a reader by its extension and decides for PDF files whether OCR text
 * replaces the extracted text. Parsing and the wording of read errors share one extension table.
 * PDF text is extracted first and then measured; only text that measures poorly goes to the OCR
 * provider, and the extracted text stands whenever OCR brings nothing usable. The registry
 * factories at the end combine this parser with the plain text one.
 */
#include "default_parser/default_parser.hpp"

#include <fmt/format.h>

#include "default_parser/email_reader.hpp"
#include "default_parser/markup_reader.hpp"
#include "default_parser/parse_budget.hpp"
#include "default_parser/pdf_text.hpp"
#include "default_parser/rtf_reader.hpp"
#include "default_parser/text_blocks.hpp"
#include "default_parser/zip_readers.hpp"
#include "log.hpp"
#include "text/unicode_space.hpp"
#include "text_case.hpp"

namespace uruz {
namespace {

constexpr std::string_view kUnsupported = "unsupported extension for default parser";

enum class Reader { Pdf, Word, Spreadsheet, Presentation, OpenDocument, Epub, Html, Xml, Rtf, Email };

std::optional<Reader> reader_for(const std::filesystem::path& path) {
  auto ext = file_extension(path);
  if (!ext) return std::nullopt;
  // Folds ASCII letters only, which is enough for a table of ASCII names: "DOCX" finds "docx".
  for (char& c : *ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  struct Entry {
    std::string_view ext;
    Reader reader;
  };
  static constexpr Entry kTable[] = {
      {"pdf", Reader::Pdf},          {"docx", Reader::Word},         {"xlsx", Reader::Spreadsheet},
      {"xlsm", Reader::Spreadsheet}, {"pptx", Reader::Presentation}, {"odt", Reader::OpenDocument},
      {"ods", Reader::OpenDocument}, {"odp", Reader::OpenDocument},  {"epub", Reader::Epub},
      {"rtf", Reader::Rtf},          {"html", Reader::Html},         {"htm", Reader::Html},
      {"xhtml", Reader::Html},       {"xml", Reader::Xml},           {"eml", Reader::Email},
  };
  for (const auto& entry : kTable)
    if (entry.ext == *ext) return entry.reader;
  return std::nullopt;
}

}  // namespace

// Must list the same extensions as the table in `reader_for`. One named only here would be
// announced and then refused by `parse_document_file`.
std::vector<std::string> DefaultParser::supported_extensions() const {
  return {"pdf",  "docx", "xlsx", "xlsm", "pptx",  "odt", "ods", "odp",
          "epub", "rtf",  "html", "htm",  "xhtml", "xml", "eml"};
}

std::string DefaultParser::parse_file(const DocumentFile& file) const { return parse_document_file(file).to_text(); }

ParsedDocument DefaultParser::parse_document_file(const DocumentFile& file) const {
  auto reader = reader_for(file.path());
  if (!reader) throw DocumentParseError(std::string(kUnsupported));
  // What this parse may build, whatever the format.
  ParseBudget budget;
  switch (*reader) {
    case Reader::Pdf: return read_pdf(file);
    case Reader::Word: return read_word_file(file, budget);
    case Reader::Spreadsheet: return read_spreadsheet_file(file, budget);
    case Reader::Presentation: return read_presentation_file(file, budget);
    case Reader::OpenDocument: return read_opendocument_file(file, budget);
    case Reader::Epub: return read_epub_file(file, budget);
    case Reader::Html: return read_html_file(file, budget);
    case Reader::Xml: return read_xml_file(file, budget);
    case Reader::Rtf: return read_rtf_file(file, budget);
    case Reader::Email: return read_email_file(file, budget);
  }
  // Each reader has returned above, so only a value outside the enumeration gets here.
  throw DocumentParseError(std::string(kUnsupported));
}

DocumentParseError DefaultParser::read_error(const std::filesystem::path& path, std::string_view cause) const {
  // An unknown extension counts as PDF merely to reach the default branch and the base class's
  // wording.
  switch (reader_for(path).value_or(Reader::Pdf)) {
    case Reader::Word:
    case Reader::Spreadsheet:
    case Reader::Presentation:
    case Reader::OpenDocument:
    case Reader::Epub:
      return DocumentParseError(fmt::format("failed to open zip container {}", path.string()), std::string(cause));
    default: return DocumentParser::read_error(path, cause);
  }
}

ParsedDocument DefaultParser::read_pdf(const DocumentFile& file) const {
  // A file that cannot be read or loaded has no text; OCR may still find some. A
  // parse cut at a limit is an error of its own.
  std::string text = extract_pdf_text(file).value_or("");
  return parsed_text_document(file.path(), ocr_decision(file.path(), std::move(text)));
}

std::string DefaultParser::ocr_decision(const std::filesystem::path& path, std::string extracted) const {
  // The settings are tested before the text, so nothing is measured when OCR is absent or switched
  // off.
  if (!config_.ocr || !config_.ocr->enabled || pdf_text_looks_good(extracted)) return extracted;
  if (!ocr_) {
    log::debug("DefaultParser OCR enabled for {} but no OCR provider was configured", path.string());
    return extracted;
  }
  std::optional<std::string> recognised;
  try {
    recognised = ocr_->ocr_pdf(path, *config_.ocr);
  } catch (const std::exception& e) {
    // A failed provider does not fail the parse, which goes on with the extracted text. Only
    // exceptions derived from `std::exception` are handled this way.
    log::warn("DefaultParser OCR provider '{}' failed on {}: {}", ocr_->name(), path.string(), e.what());
    return extracted;
  }
  // Blank recognised text counts as none, so it cannot displace extracted text that is poor but
  // not empty.
  if (!recognised || text::trim_space(*recognised).empty()) return extracted;
  log::info("DefaultParser used OCR provider '{}' for {}", ocr_->name(), path.string());
  // The move must be explicit: `*recognised` is not the name of a local variable, so a plain
  // return would copy the string.
  return std::move(*recognised);
}

bool pdf_text_looks_good(std::string_view text) {
  auto trimmed = text::trim_space(text);
  // Also keeps `chars` above zero for the division below.
  if (trimmed.empty()) return false;
  uint32_t chars = 0;
  uint32_t alnum = 0;
  uint32_t words = 0;
  bool in_word = false;
  for (size_t pos = 0; pos < trimmed.size();) {
    auto ch = text::decode_utf8(trimmed, pos);
    pos += ch.len;
    ++chars;
    if (is_unicode_alnum(ch.cp)) ++alnum;
    bool space = text::is_unicode_space(ch.cp);
    // A word is counted at its first character, so runs of spaces add nothing: "a  b" has two
    // words.
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  // With 100 characters and 25 words, 45 letters and digits give 0.45 and pass, while 44 give 0.44
  // and fail.
  const float ratio = static_cast<float>(alnum) / static_cast<float>(chars);
  return chars >= 80 && words >= 20 && ratio >= 0.45F;
}

DocumentParserRegistry DocumentParserRegistry::new_with_default_parser(const DefaultParserConfig& config,
                                                                       std::shared_ptr<const DocumentOcrProvider> ocr) {
  DocumentParserRegistry registry;
  registry.register_parser(std::make_shared<PlainTextParser>());
  // With the parser disabled, the registry holds the plain text parser alone and `ocr` goes
  // unused.
  if (config.enabled) registry.register_parser(std::make_shared<DefaultParser>(config, std::move(ocr)));
  return registry;
}

DocumentParserRegistry DocumentParserRegistry::new_with_default_parser_config(const DefaultParserConfig& config) {
  return new_with_default_parser(config, nullptr);
}

// Default settings have the rich parser enabled but no OCR section, so PDF text is used as
// extracted.
DocumentParserRegistry DocumentParserRegistry::standard() { return new_with_default_parser({}, nullptr); }

}  // namespace uruz
