// A ZIP archive read member by member, as the readers of office, OpenDocument and
// e-book files need it: the member names, and one member's content as UTF-8 text.
// Stored and deflated members are read; an encrypted one is not.
//
// Reading is bounded, whatever sizes the archive declares: one member may inflate
// to at most kMaxZipEntryBytes, all members read from one archive together to at
// most kMaxZipArchiveBytes. Past a bound the read fails as a damaged member does,
// so a small archive cannot take the host's memory. XML members are read as a
// stream, piece by piece as they inflate, so that what a reader holds is what it
// keeps of them (within its parse budget), not the member.
//
// One archive belongs to one parse on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "default_parser/parse_budget.hpp"
#include "document_parser/document_parser.hpp"

typedef struct zip zip_t;  // NOLINT(modernize-use-using): libzip's own declaration

namespace uruz {

inline constexpr uint64_t kMaxZipEntryBytes = uint64_t{256} << 20;
inline constexpr uint64_t kMaxZipArchiveBytes = uint64_t{512} << 20;

class XmlHandler;

// "failed to read zip entry: {}" for a member past one of the bounds. Readers that
// pass over a member they cannot read let this one through.
class ZipBoundExceeded : public ParseBoundExceeded {
 public:
  using ParseBoundExceeded::ParseBoundExceeded;
};

// "zip entry not found: {}" or "failed to read zip entry: {}": the member cannot
// be opened, or its data cannot be read or is not UTF-8 (not its XML).
class ZipMemberUnreadable : public DocumentParseError {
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
  friend void read_zip_entry_pieces(ZipArchive& archive, std::string_view name,
                                    const std::function<void(std::string_view, bool)>& sink);
  ZipArchive(zip_t* zip, std::vector<std::string> names) : zip_(zip), names_(std::move(names)) {}

  // Inflates member `name`, handing each chunk to `chunk` as it comes, within the
  // bounds; `declared` gets the size the archive states, when it states one.
  void inflate(std::string_view name, const std::function<void(std::string_view)>& chunk, uint64_t* declared);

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

// The content of member `name` handed to `sink` piece by piece as it inflates,
// each piece whole characters of UTF-8 and the last one flagged, with the errors
// and bounds of read_zip_entry; only the piece at hand is held.
void read_zip_entry_pieces(ZipArchive& archive, std::string_view name,
                           const std::function<void(std::string_view piece, bool last)>& sink);

// Member `name` read as XML into `handler` as it inflates. A document that is not
// strict XML throws DocumentParseError `failure` with the XML parser's error as
// cause; past a bound ParseBoundExceeded; a read error as read_zip_entry.
void read_zip_xml(ZipArchive& archive, std::string_view name, XmlHandler& handler, ParseBudget& budget,
                  std::string_view failure);

// extract_xml_text of member `name`, read the same way; an XML error is "failed
// to parse XML".
std::string extract_zip_xml_text(ZipArchive& archive, std::string_view name, ParseBudget& budget);

}  // namespace uruz
