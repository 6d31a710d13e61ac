// The text layer of a PDF file, read by the PDF text helper program in a child
// process under memory and CPU limits, so the engine neither links nor loads the
// PDF library and a hostile file can only exhaust the child. Blocking: call from a
// thread that may block (not a runtime worker). Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace uruz {

class DocumentFile;

// The helper program: rir-uruz-pdf-text MEMORY_BYTES CPU_SECONDS, the PDF file as
// its standard input, every page's text on its standard output.
inline constexpr std::string_view kPdfTextHelper = "rir-uruz-pdf-text";
// Its exit status when the file cannot be loaded (damaged, locked by a password)
// and when its memory ran out. The CPU limit ends it by SIGXCPU (then SIGKILL).
inline constexpr int kPdfTextUnreadable = 1;
inline constexpr int kPdfTextOverLimit = 3;

// The limits a parse runs under: the helper's address space beyond the file it
// maps, its CPU time, and the text read back from it.
inline constexpr uint64_t kPdfMemoryBytes = uint64_t(512) << 20;
inline constexpr unsigned kPdfCpuSeconds = 60;
inline constexpr size_t kPdfTextCap = size_t(64) << 20;

inline constexpr std::string_view kPdfLimitText = "PDF parsing exceeded its memory or time limit";

// Every page's text of the PDF `file`, pages in order, each ended by an empty
// line; nothing when the file cannot be loaded (damaged, locked by a password) or
// the helper failed on it. Throws DocumentParseError with kPdfLimitText when a
// limit cut the parse, and when the helper cannot be started or the blocking job
// running the parse is cancelled (the helper is killed then).
std::optional<std::string> extract_pdf_text(const DocumentFile& file);

}  // namespace uruz
