/*
 * Opens ZIP containers through libzip and inflates single members under byte limits, turning
 * libzip's error codes into the parser's exceptions. Both ways of reading a member go through
 * inflate, which finds it by name, counts the bytes and hands chunks to a callback: one caller
 * gathers them into a string, the other passes on whole UTF-8 characters. The XML functions feed
 * that second stream to an XmlReader. The count of inflated bytes lives in the archive, so each
 * read leaves less for the ones after it.
 */
#include "default_parser/zip_archive.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <zip.h>

#include "default_parser/xml_text.hpp"
#include "document_parser/document_parser.hpp"
#include "utf8_text.hpp"

namespace uruz {
namespace {

// 64 KiB; sixteen full chunks exactly fill one of the 1 MiB pieces in read_zip_entry.
constexpr size_t kReadChunk = size_t{1} << 16;

std::string zip_error_text(zip_error_t* error) { return zip_error_strerror(error); }

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  // The message belongs to the error object, so it is copied before zip_error_fini frees it.
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

struct FileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

ZipMemberUnreadable not_found(std::string_view name, std::string cause) {
  return ZipMemberUnreadable(fmt::format("zip entry not found: {}", name), std::move(cause));
}

ZipMemberUnreadable unreadable(std::string_view name, std::string cause) {
  return ZipMemberUnreadable(fmt::format("failed to read zip entry: {}", name), std::move(cause));
}

ZipBoundExceeded past_bound(std::string_view name, std::string cause) {
  return ZipBoundExceeded(fmt::format("failed to read zip entry: {}", name), std::move(cause));
}

}  // namespace

// Discarding closes the archive without writing anything back, and has no failure to report from a
// destructor.
void ZipArchive::Close::operator()(zip_t* zip) const { zip_discard(zip); }

ZipArchive::~ZipArchive() = default;

ZipArchive open_zip(const DocumentFile& file) {
  auto failed = [&](std::string cause) {
    return DocumentParseError(fmt::format("failed to read zip container {}", file.path().string()), std::move(cause));
  };
  // libzip owns the descriptor it is given and closes it; the file keeps its own.
  FileDescriptor fd(::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0));
  if (!fd) throw failed(std::strerror(errno));
  int code = 0;
  zip_t* zip = zip_fdopen(fd.get(), ZIP_RDONLY, &code);
  if (!zip) throw failed(zip_error_text(code));
  // libzip owns the descriptor only once zip_fdopen has succeeded. Releasing it earlier would leak
  // it on failure; not releasing it would close it twice.
  fd.release();
  ZipArchive archive(zip, {});
  zip_int64_t count = zip_get_num_entries(zip, 0);
  archive.names_.reserve(static_cast<size_t>(std::max<zip_int64_t>(count, 0)));
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(zip, static_cast<zip_uint64_t>(i), 0);
    // An entry whose name cannot be had is skipped, so the list may be shorter than the entry
    // count.
    if (name) archive.names_.emplace_back(name);
  }
  std::sort(archive.names_.begin(), archive.names_.end());
  return archive;
}

ZipArchive open_zip(const std::filesystem::path& path) {
  std::optional<DocumentFile> file;
  try {
    file.emplace(DocumentFile::open(path));
  } catch (const DocumentParseError& e) {
    // Only a failure to open the file is reworded here. The call below stands outside the try, so
    // a file that opens but is no ZIP keeps its "failed to read zip container" message.
    throw DocumentParseError(fmt::format("failed to open zip container {}", path.string()), e.what());
  }
  return open_zip(*file);
}

void ZipArchive::inflate(std::string_view name, const std::function<void(std::string_view)>& chunk,
                         uint64_t* declared) {
  zip_t* zip = zip_.get();
  const std::string key(name);
  zip_int64_t index = zip_name_locate(zip, key.c_str(), 0);
  if (index < 0) throw not_found(name, zip_error_text(zip_get_error(zip)));
  std::unique_ptr<zip_file_t, FileClose> member(zip_fopen_index(zip, static_cast<zip_uint64_t>(index), 0));
  if (!member) throw not_found(name, zip_error_text(zip_get_error(zip)));
  // Set before the first chunk is handed over, so the callback can already use it. When the
  // archive states no size, the caller's own value stays.
  if (declared) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip, static_cast<zip_uint64_t>(index), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
      *declared = st.size;
  }
  // Cannot wrap below zero: bytes_read_ grows only by chunks that passed the bound, or is set to
  // the maximum. With 400 MiB already read, 112 MiB are left and become the bound instead of 256.
  const uint64_t left = kMaxZipArchiveBytes - bytes_read_;
  const uint64_t bound = std::min(kMaxZipEntryBytes, left);
  // What is counted while inflating is what holds, whatever the archive declares.
  uint64_t total = 0;
  std::vector<char> buffer(kReadChunk);
  while (true) {
    zip_int64_t got = zip_fread(member.get(), buffer.data(), buffer.size());
    if (got < 0) throw unreadable(name, zip_error_text(zip_file_get_error(member.get())));
    if (got == 0) break;
    total += static_cast<uint64_t>(got);
    if (total > bound) {
      // Uses up the whole allowance: afterwards the bound is 0, so a later read of any member with
      // content fails at its first chunk.
      bytes_read_ = kMaxZipArchiveBytes;
      throw past_bound(name,
                       bound == kMaxZipEntryBytes
                           ? fmt::format("inflates to more than {} bytes", kMaxZipEntryBytes)
                           : fmt::format("the members read inflate to more than {} bytes in all", kMaxZipArchiveBytes));
    }
    bytes_read_ += static_cast<uint64_t>(got);
    chunk(std::string_view(buffer.data(), static_cast<size_t>(got)));
  }
}

std::string read_zip_entry(ZipArchive& archive, std::string_view name) {
  // The declared size only sizes the first buffer (memory not written is never
  // touched). Data past that buffer goes to further pieces rather than to a
  // doubled copy, so a member that lies about its size still holds no more than
  // the bound at any time.
  std::string text;
  std::vector<std::string> more;
  uint64_t declared = 0;
  bool sized = false;
  archive.inflate(
      name,
      [&](std::string_view piece) {
        // The reservation waits for the first chunk because inflate fills in the declared size
        // only after it has been called. An empty member never gets here.
        if (!sized) {
          text.reserve(static_cast<size_t>(std::min(declared, kMaxZipEntryBytes)));
          sized = true;
        }
        // Once a further piece exists the first buffer takes no more, even if a short chunk would
        // fit, or the bytes would change order.
        if (more.empty() && text.size() + piece.size() <= text.capacity()) {
          text.append(piece);
          return;
        }
        if (more.empty() || more.back().size() + piece.size() > more.back().capacity())
          more.emplace_back().reserve(size_t{1} << 20);
        more.back().append(piece);
      },
      &declared);
  if (!more.empty()) {
    size_t total = text.size();
    for (const auto& piece : more) total += piece.size();
    std::string whole;
    whole.reserve(total);
    whole.append(text);
    for (const auto& piece : more) whole.append(piece);
    text = std::move(whole);
  }
  // Checked on the joined text, since a chunk may end in the middle of a character.
  if (!utf8::is_valid(text)) throw unreadable(name, "stream did not contain valid UTF-8");
  return text;
}

void read_zip_entry_pieces(ZipArchive& archive, std::string_view name,
                           const std::function<void(std::string_view, bool)>& sink) {
  // A character cut by a chunk's end waits for the next chunk.
  std::string carry;
  std::string joined;
  archive.inflate(
      name,
      [&](std::string_view chunk) {
        std::string_view piece = chunk;
        // If a three-byte character has two bytes at the end of one chunk, they wait in carry and
        // are joined here with the third from the next.
        if (!carry.empty()) {
          joined.assign(carry);
          joined.append(chunk);
          piece = joined;
        }
        const size_t whole = utf8::complete_prefix(piece);
        if (!utf8::is_valid(piece.substr(0, whole))) throw unreadable(name, "stream did not contain valid UTF-8");
        sink(piece.substr(0, whole), false);
        // piece views the chunk or joined, never carry, so overwriting carry does not disturb it.
        carry.assign(piece.substr(whole));
      },
      nullptr);
  // Bytes still waiting at the end are a character that was never completed.
  if (!carry.empty()) throw unreadable(name, "stream did not contain valid UTF-8");
  // The end is known only after inflate returns, so the final flag travels with an empty piece; an
  // empty member gives this call alone.
  sink({}, true);
}

void read_zip_xml(ZipArchive& archive, std::string_view name, XmlHandler& handler, ParseBudget& budget,
                  std::string_view failure) {
  XmlReader reader(handler, budget);
  try {
    read_zip_entry_pieces(archive, name, [&](std::string_view piece, bool last) { reader.feed(piece, last); });
  } catch (const XmlSyntaxError& e) {
    throw DocumentParseError(std::string(failure), e.cause());
  }
}

std::string extract_zip_xml_text(ZipArchive& archive, std::string_view name, ParseBudget& budget) {
  XmlTextGatherer gatherer(budget);
  read_zip_xml(archive, name, gatherer, budget, "failed to parse XML");
  return gatherer.take();
}

}  // namespace uruz
