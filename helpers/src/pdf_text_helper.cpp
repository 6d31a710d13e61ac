// rir-uruz-pdf-text: writes the text of every page of the PDF file on its standard
// input to its standard output, page by page, each page ended by an empty line,
// under the limits it is given: its whole address space in bytes, and its CPU time
// in seconds. The engine starts it for every PDF it parses and reads the text
// back (default_parser/pdf_text.hpp has the protocol).
//
// usage: rir-uruz-pdf-text MEMORY_BYTES CPU_SECONDS
//
// Exit status 0 when the text is written, kPdfTextUnreadable when the file cannot
// be loaded (damaged, locked by a password), kPdfTextOverLimit when memory ran out;
// past the CPU time the kernel ends it by SIGXCPU, a second later by SIGKILL.
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include "default_parser/pdf_text.hpp"

namespace {

bool write_all(const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(1, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void limit(int resource, rlim_t soft, rlim_t hard) {
  rlimit value{soft, hard};
  if (::setrlimit(resource, &value) != 0) {
    std::perror("setrlimit");
    ::_exit(2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s MEMORY_BYTES CPU_SECONDS\n", uruz::kPdfTextHelper.data());
    return 2;
  }
  const rlim_t memory = std::strtoull(argv[1], nullptr, 10);
  const rlim_t cpu = std::strtoull(argv[2], nullptr, 10);
  limit(RLIMIT_CORE, 0, 0);
  limit(RLIMIT_CPU, cpu, cpu + 1);
  limit(RLIMIT_AS, memory, memory);
  // Whatever allocation fails, in this code or the library's, ends the parse the
  // same way.
  std::set_new_handler([] { ::_exit(uruz::kPdfTextOverLimit); });

  struct stat st {};
  if (::fstat(0, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > INT_MAX)
    return uruz::kPdfTextUnreadable;
  const size_t size = static_cast<size_t>(st.st_size);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, 0, 0);
  if (data == MAP_FAILED) return errno == ENOMEM ? uruz::kPdfTextOverLimit : uruz::kPdfTextUnreadable;

  poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(static_cast<const char*>(data), static_cast<int>(size)));
  if (!doc || doc->is_locked()) return uruz::kPdfTextUnreadable;
  const int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    auto utf8 = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    // The engine stopped reading (it was cancelled, or the text passed its cap).
    if (!write_all(utf8.data(), utf8.size()) || !write_all("\n\n", 2)) return uruz::kPdfTextUnreadable;
  }
  return 0;
}
