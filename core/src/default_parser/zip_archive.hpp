// A ZIP archive read member by member, as the readers of office, OpenDocument and
// e-book files need it: the member names, and one member's content as UTF-8 text.
// Stored and deflated members are read; an encrypted one is not.
//
// Reading is bounded, whatever sizes the archive declares: one member may inflate
// to at most kMaxZipEntryBytes, all members read from one archive together to at
// most kMaxZipArchiveBytes, and an XML member may hold at most kMaxZipXmlNodes
// nodes. Past a bound the read fails as a damaged member does, so a small archive
// cannot take the host's memory.
//
// One archive belongs to one parse on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "default_parser/xml_text.hpp"
#include "document_parser/document_parser.hpp"

typedef struct zip zip_t;  // NOLINT(modernize-use-using): libzip's own declaration

namespace uruz {

inline constexpr uint64_t kMaxZipEntryBytes = uint64_t{256} << 20;
inline constexpr uint64_t kMaxZipArchiveBytes = uint64_t{512} << 20;
inline constexpr size_t kMaxZipXmlNodes = 4000000;

// "failed to read zip entry: {}" for a member past one of the bounds. Readers that
// pass over a member they cannot read let this one through.
class ZipBoundExceeded : public DocumentParseError {
 public:
  using DocumentParseError::DocumentParseError;
};

class ZipArchive {
 public:
  ZipArchive(ZipArchive&&) noexcept = default;
  ZipArchive& operator=(ZipArchive&&) noexcept = default;
  ~ZipArchive();

  // Every member's name, in ascending byte order.
  const std::vector<std::string>& sorted_names() const { return names_; }

 private:
  friend ZipArchive open_zip(const DocumentFile& file);
  friend std::string read_zip_entry(ZipArchive& archive, std::string_view name);
  ZipArchive(zip_t* zip, std::vector<std::string> names) : zip_(zip), names_(std::move(names)) {}

  struct Close {
    void operator()(zip_t* zip) const;
  };
  std::unique_ptr<zip_t, Close> zip_;
  std::vector<std::string> names_;
  uint64_t bytes_read_ = 0;  // inflated so far, counted against kMaxZipArchiveBytes
};

// The archive in the open file (read through a descriptor of its own). Throws
// DocumentParseError "failed to read zip container {path}", libzip's error the
// cause, when the file is not a readable ZIP archive.
ZipArchive open_zip(const DocumentFile& file);

// Opens `path` beneath its directory, as DocumentFile does, then as above; a file
// that cannot be opened fails with "failed to open zip container {path}".
ZipArchive open_zip(const std::filesystem::path& path);

// The content of the member named exactly `name`. Throws DocumentParseError "zip
// entry not found: {name}" when it cannot be opened (missing, encrypted, damaged
// header) and "failed to read zip entry: {name}" when its data cannot be read, is
// past a bound or is not valid UTF-8; the cause says which.
std::string read_zip_entry(ZipArchive& archive, std::string_view name);

// Member `name`'s text parsed as XML within kMaxZipXmlNodes: past the bound throws
// ZipBoundExceeded; a document that is not strict XML throws DocumentParseError
// `failure` with the XML parser's error as cause.
XmlDocument parse_zip_xml(std::string_view xml, std::string_view name, std::string_view failure);
// extract_xml_text within kMaxZipXmlNodes (ZipBoundExceeded past it); otherwise
// its own errors.
std::string extract_zip_xml_text(std::string_view xml, std::string_view name);

}  // namespace uruz
