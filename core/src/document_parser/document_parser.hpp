// Parsers turn one file into a ParsedDocument; a registry holds a session's parsers,
// picks the one for a path (by extension, else by asking each in turn) and keeps
// files over a parser's size limit away from it.
//
// A file is opened once: its directory by path, then the file's own name beneath
// that directory, so a link in the file's place may lead only below the same
// directory. The registry checks the size on that descriptor and the parser reads
// from it.
//
// Parsers and a built registry are immutable and used from any thread without
// locks. Every parse blocks on file reads: call from a thread that may block.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "document_parser/parsed_document.hpp"
#include "file_io.hpp"

namespace uruz {

// A parser's failure; what() is the message shown in logs, cause() the underlying
// error where the message stands for one (empty otherwise).
class DocumentParseError : public std::runtime_error {
 public:
  explicit DocumentParseError(const std::string& message, std::string cause = {})
      : std::runtime_error(message), cause_(std::move(cause)) {}
  const std::string& cause() const { return cause_; }

 private:
  std::string cause_;
};

// A document file open for reading.
class DocumentFile {
 public:
  // Opens `path` as above. Throws DocumentParseError with the system's text when it
  // cannot be opened or is not a regular file.
  static DocumentFile open(const std::filesystem::path& path);
  // Takes over `fd`, a file the caller opened, shown and dispatched as `path`.
  // Throws DocumentParseError as open() does when it is not a regular file.
  static DocumentFile adopt(FileDescriptor fd, std::filesystem::path path);
  DocumentFile(DocumentFile&&) noexcept = default;
  DocumentFile& operator=(DocumentFile&&) = delete;
  DocumentFile(const DocumentFile&) = delete;

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }
  uint64_t size() const { return size_; }
  // The whole content from the start. Throws DocumentParseError.
  std::string read_all() const;

 private:
  DocumentFile(FileDescriptor fd, std::filesystem::path path, uint64_t size)
      : fd_(std::move(fd)), path_(std::move(path)), size_(size) {}
  FileDescriptor fd_;
  std::filesystem::path path_;
  uint64_t size_;
};

// The text after the last dot of the path's final component; none when there is no
// dot or the only dot starts the name.
std::optional<std::string> file_extension(const std::filesystem::path& path);

class DocumentParser {
 public:
  virtual ~DocumentParser() = default;
  // Shown in log lines.
  virtual std::string name() const = 0;
  // Lower case, without the dot.
  virtual std::vector<std::string> supported_extensions() const = 0;
  // The largest file the registry hands to this parser, in bytes.
  virtual uint64_t max_file_size() const = 0;
  // Whether the path's extension (valid UTF-8) is one of supported_extensions,
  // ASCII case ignored.
  virtual bool can_parse(const std::filesystem::path& path) const;

  // The file as one text; throws DocumentParseError.
  virtual std::string parse_file(const DocumentFile& file) const = 0;
  // The file as a document; by default parse_file's text as one raw block.
  virtual ParsedDocument parse_document_file(const DocumentFile& file) const;

  // The same, opening `path` first (its open failure reported as parse_file
  // reports a failed read). No size limit applies here.
  std::string parse(const std::filesystem::path& path) const;
  ParsedDocument parse_document(const std::filesystem::path& path) const;

 protected:
  // The error a parser gives when `path` cannot be opened or read.
  virtual DocumentParseError read_error(const std::filesystem::path& path, std::string_view cause) const;
};

// Text and source files read as they are (UTF-8), up to 1 MiB through a registry.
class PlainTextParser final : public DocumentParser {
 public:
  std::string name() const override { return "plain-text"; }
  std::vector<std::string> supported_extensions() const override;
  uint64_t max_file_size() const override { return 1048576; }
  std::string parse_file(const DocumentFile& file) const override;

 protected:
  DocumentParseError read_error(const std::filesystem::path& path, std::string_view cause) const override;
};

struct DefaultParserConfig;
class DocumentOcrProvider;

class DocumentParserRegistry {
 public:
  static DocumentParserRegistry empty() { return {}; }
  // The plain-text parser, then the default parser holding `config` and `ocr` when
  // the config is enabled (made with the default parser).
  static DocumentParserRegistry new_with_default_parser(const DefaultParserConfig& config,
                                                        std::shared_ptr<const DocumentOcrProvider> ocr);
  static DocumentParserRegistry new_with_default_parser_config(const DefaultParserConfig& config);
  // Both parsers, the default one enabled with a 50 MiB limit, no OCR.
  static DocumentParserRegistry standard();

  // Maps each of the parser's extensions (Unicode lower-cased) to it, replacing an
  // earlier parser for the extension, and appends it to the parsers.
  void register_parser(std::shared_ptr<const DocumentParser> parser);

  // By extension first; else (no extension, not UTF-8, not in the map) the first
  // parser, in registration order, whose can_parse is true.
  std::shared_ptr<const DocumentParser> find_parser(const std::filesystem::path& path) const;

  // The document, or nothing when no parser takes the path, the file is over the
  // parser's limit (debug line) or the parse fails (warning line). Never throws.
  std::optional<ParsedDocument> parse_file_document(const std::filesystem::path& path) const;
  // The same for a file already open; its path picks the parser.
  std::optional<ParsedDocument> parse_file_document(const DocumentFile& file) const;

  const std::vector<std::shared_ptr<const DocumentParser>>& parsers() const { return parsers_; }

 private:
  // The size check and the parse of an open file; logs and gives nothing on failure.
  std::optional<ParsedDocument> parse_with(const DocumentParser& parser, const DocumentFile& file) const;

  std::vector<std::shared_ptr<const DocumentParser>> parsers_;
  std::unordered_map<std::string, std::shared_ptr<const DocumentParser>> by_extension_;
};

}  // namespace uruz
