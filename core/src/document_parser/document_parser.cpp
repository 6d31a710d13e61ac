/*
 * Opens document files, picks a parser for them and returns their content as text or as a
 * ParsedDocument. The registry finds a parser by path, opens the file once, compares its size with
 * the parser's limit and hands the open descriptor over, so the check and the read concern the
 * same file. Parsers signal failure by throwing DocumentParseError; the registry turns that into a
 * log line and an empty result. Calling a parser directly skips the size limit and lets the error
 * through.
 */
#include "document_parser/document_parser.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "log.hpp"
#include "text_case.hpp"
#include "utf8_text.hpp"

namespace uruz {
namespace {

std::string os_text(int code) { return std::strerror(code); }

// Only A to Z are folded; other bytes must match exactly, so "MD" equals "md" but an accented
// capital differs from its small letter.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

DocumentFile DocumentFile::open(const std::filesystem::path& path) {
  auto name = path.filename();
  // A path such as "docs/" has an empty final component, and "." or ".." names a directory, so
  // these are refused as directories before anything is opened.
  if (name.empty() || name == "." || name == "..") throw DocumentParseError(os_text(EISDIR));
  auto parent = path.parent_path();
  // A bare name like "notes.txt" has no parent part; the current directory stands in for it.
  if (parent.empty()) parent = ".";
  // O_PATH yields a handle that serves as the starting point of the lookup and does not need read
  // permission on the directory.
  FileDescriptor dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throw DocumentParseError(os_text(errno));
  // Non-blocking so that a named pipe in the file's place cannot hold the open.
  FileDescriptor fd(open_beneath(dir.get(), name.c_str(), O_RDONLY | O_NONBLOCK));
  if (!fd) throw DocumentParseError(os_text(errno));
  return adopt(std::move(fd), path);
}

DocumentFile DocumentFile::adopt(FileDescriptor fd, std::filesystem::path path) {
  struct stat st {};
  // The type and size come from the descriptor, not the path, so replacing the file under that
  // name cannot make them describe another file.
  if (::fstat(fd.get(), &st) != 0) throw DocumentParseError(os_text(errno));
  if (!S_ISREG(st.st_mode)) throw DocumentParseError(S_ISDIR(st.st_mode) ? os_text(EISDIR) : "not a regular file");
  return DocumentFile(std::move(fd), std::move(path), static_cast<uint64_t>(st.st_size));
}

// Rewinds first, because an adopted descriptor or an earlier read may have left the offset
// elsewhere. The offset belongs to the descriptor, so reads of one DocumentFile must not overlap.
std::string DocumentFile::read_all() const {
  try {
    ::lseek(fd_.get(), 0, SEEK_SET);
    return read_descriptor(fd_.get());
  } catch (const FileError& e) {
    throw DocumentParseError(e.what());
  }
}

// For example, "a.tar.gz" gives "gz", ".gitignore" and "README" give none, and "name." gives an
// empty extension, which is not the same as none.
std::optional<std::string> file_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool DocumentParser::can_parse(const std::filesystem::path& path) const {
  auto ext = file_extension(path);
  if (!ext || !utf8::is_valid(*ext)) return false;
  for (const auto& supported : supported_extensions())
    if (ascii_equal_ignoring_case(*ext, supported)) return true;
  return false;
}

ParsedDocument DocumentParser::parse_document_file(const DocumentFile& file) const {
  return ParsedDocument::from_text(parse_file(file));
}

DocumentParseError DocumentParser::read_error(const std::filesystem::path& path, std::string_view cause) const {
  return DocumentParseError(fmt::format("{}: failed to read {}: {}", name(), path.string(), cause));
}

// Only the open sits inside the try: errors from parse_file already carry the parser's wording and
// would otherwise be wrapped twice. The optional is there because a DocumentFile cannot exist
// without an open file.
std::string DocumentParser::parse(const std::filesystem::path& path) const {
  std::optional<DocumentFile> file;
  try {
    file.emplace(DocumentFile::open(path));
  } catch (const DocumentParseError& e) {
    throw read_error(path, e.what());
  }
  return parse_file(*file);
}

ParsedDocument DocumentParser::parse_document(const std::filesystem::path& path) const {
  std::optional<DocumentFile> file;
  try {
    file.emplace(DocumentFile::open(path));
  } catch (const DocumentParseError& e) {
    throw read_error(path, e.what());
  }
  return parse_document_file(*file);
}

std::vector<std::string> PlainTextParser::supported_extensions() const {
  return {"rs",  "py",   "ts",   "tsx",  "js",  "jsx",   "go",    "java",     "c",          "cpp",
          "h",   "hpp",  "cs",   "rb",   "php", "swift", "kt",    "scala",    "sh",         "bash",
          "zsh", "fish", "toml", "yaml", "yml", "json",  "jsonc", "ini",      "conf",       "cfg",
          "env", "xml",  "md",   "mdx",  "txt", "rst",   "adoc",  "org",      "html",       "htm",
          "css", "scss", "sass", "less", "csv", "tsv",   "log",   "makefile", "dockerfile", "gradlew"};
}

// Overridden to change the prefix: messages begin with "plain-text parser:" where the base class
// would write "plain-text:".
DocumentParseError PlainTextParser::read_error(const std::filesystem::path& path, std::string_view cause) const {
  return DocumentParseError(fmt::format("plain-text parser: failed to read {}: {}", path.string(), cause));
}

std::string PlainTextParser::parse_file(const DocumentFile& file) const {
  std::string text;
  try {
    text = file.read_all();
  } catch (const DocumentParseError& e) {
    throw read_error(file.path(), e.what());
  }
  // The whole text is checked before any is returned, so one bad byte sequence rejects the file.
  // An empty file passes and gives empty text.
  if (!utf8::is_valid(text)) throw read_error(file.path(), "stream did not contain valid UTF-8");
  return text;
}

void DocumentParserRegistry::register_parser(std::shared_ptr<const DocumentParser> parser) {
  // A replaced parser loses the extension in the map but stays in the list, where the fallback
  // search can still reach it. The pointer is moved only after this loop, which copies it for each
  // extension.
  for (const auto& ext : parser->supported_extensions()) by_extension_[lower_case(ext)] = parser;
  parsers_.push_back(std::move(parser));
}

std::shared_ptr<const DocumentParser> DocumentParserRegistry::find_parser(const std::filesystem::path& path) const {
  auto ext = file_extension(path);
  // "README.MD" is looked up as "md", and a hit is returned without asking can_parse. Lower-casing
  // needs valid UTF-8, so other extensions go straight to the search below.
  if (ext && utf8::is_valid(*ext)) {
    auto hit = by_extension_.find(lower_case(*ext));
    if (hit != by_extension_.end()) return hit->second;
  }
  for (const auto& parser : parsers_)
    if (parser->can_parse(path)) return parser;
  return nullptr;
}

std::optional<ParsedDocument> DocumentParserRegistry::parse_file_document(const std::filesystem::path& path) const {
  auto parser = find_parser(path);
  if (!parser) return std::nullopt;
  std::optional<DocumentFile> file;
  try {
    file.emplace(DocumentFile::open(path));
  } catch (const DocumentParseError&) {
    // Nothing to measure: the parser reports the failed open in its own words.
  }
  // With the file open, its size can be checked before parsing. After a failed open, control falls
  // through to the parser's own open, whose error is logged below.
  if (file) return parse_with(*parser, *file);
  try {
    return parser->parse_document(path);
  } catch (const std::exception& e) {
    log::warn("Parser '{}' failed on {}: {}", parser->name(), path.string(), e.what());
    return std::nullopt;
  }
}

std::optional<ParsedDocument> DocumentParserRegistry::parse_file_document(const DocumentFile& file) const {
  // The path serves to choose the parser and to label messages; the content comes from the
  // descriptor already held.
  auto parser = find_parser(file.path());
  if (!parser) return std::nullopt;
  return parse_with(*parser, file);
}

std::optional<ParsedDocument> DocumentParserRegistry::parse_with(const DocumentParser& parser,
                                                                 const DocumentFile& file) const {
  // The limit itself is allowed: with 1048576 bytes, a file of that size is parsed and one of
  // 1048577 is skipped. The size is the one recorded when the file was opened or adopted.
  if (file.size() > parser.max_file_size()) {
    log::debug("Skipping {} ({}): exceeds parser '{}' limit of {} bytes", file.path().string(), file.size(),
               parser.name(), parser.max_file_size());
    return std::nullopt;
  }
  try {
    return parser.parse_document_file(file);
  } catch (const std::exception& e) {
    log::warn("Parser '{}' failed on {}: {}", parser.name(), file.path().string(), e.what());
    return std::nullopt;
  }
}

}  // namespace uruz
