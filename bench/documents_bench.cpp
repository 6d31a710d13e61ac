// The default document parser against pdftotext (the command-line tool over the
// same PDF library) on one 300-page text PDF written by fpdf2 in this run. Each
// figure is the median wall time of several warm runs; the ratio (ours / theirs)
// is what to read, the target 1.25 or less.
// Then a 5,000-paragraph docx (python-docx) and a 50,000-row xlsx (openpyxl),
// against python-docx reading every paragraph's text and openpyxl (read-only)
// reading every cell value of the same files, timed inside Python (file opened
// each time, start-up and imports left out); medians of the same number of runs;
// target ratio 0.3 or less. Usage: documents_bench [--runs N] [--pages N]
// [--paragraphs N]
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "default_parser/default_parser.hpp"
#include "median_time.hpp"

namespace {

std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    fmt::print(stderr, "documents_bench: failed: {}\n", command);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  int pages = 300;
  int paragraphs = 5000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--runs") runs = std::atoi(argv[i + 1]);
    if (flag == "--pages") pages = std::atoi(argv[i + 1]);
    if (flag == "--paragraphs") paragraphs = std::atoi(argv[i + 1]);
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "uruz-docs-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  const std::filesystem::path dir = pattern;
  const char* root = std::getenv("URUZ_SOURCE_DIR");
  std::string script = std::string(root ? root : ".") + "/tests/support/make_pdfs.py";
  run(fmt::format("python3 {} {} --pages {}", shell_quoted(script), shell_quoted(dir.string()), pages));
  const auto pdf = dir / "long.pdf";

  auto registry = uruz::DocumentParserRegistry::standard();
  size_t blocks = 0;
  double ours = uruz::bench::median_seconds(runs, [&] {
    auto doc = registry.parse_file_document(pdf);
    if (!doc) std::abort();
    blocks = doc->blocks.size();
  });
  double theirs = uruz::bench::median_seconds(runs, [&] {
    run(fmt::format("pdftotext {} {}", shell_quoted(pdf.string()), shell_quoted((dir / "long.txt").string())));
  });

  fmt::print("documents_bench: {} pages, {} bytes, {} blocks, medians of {} runs\n", pages,
             std::filesystem::file_size(pdf), blocks, runs);
  fmt::print("  default parser  {:8.1f} ms\n  pdftotext       {:8.1f} ms\n  ratio           {:8.2f} (target <= 1.25)\n",
             ours * 1e3, theirs * 1e3, ours / theirs);

  run(fmt::format("python3 {} {} --bench {}",
                  shell_quoted(std::string(root ? root : ".") + "/tests/support/make_zip_docs.py"),
                  shell_quoted(dir.string()), paragraphs));
  const std::string reference = std::string(root ? root : ".") + "/bench/zip_reference.py";
  for (const char* name : {"long.docx", "long.xlsx"}) {
    const auto path = dir / name;
    double zip_ours = uruz::bench::median_seconds(runs, [&] {
      auto doc = registry.parse_file_document(path);
      if (!doc) std::abort();
      blocks = doc->blocks.size();
    });
    const auto took = dir / "reference.seconds";
    run(fmt::format("python3 {} {} {} > {}", shell_quoted(reference), shell_quoted(path.string()), runs,
                    shell_quoted(took.string())));
    double zip_theirs = std::stod(uruz::DocumentFile::open(took).read_all());
    const char* who = std::string_view(name).ends_with("docx") ? "python-docx" : "openpyxl   ";
    fmt::print("documents_bench: {} of {} bytes, {} blocks, medians of {} runs\n", name,
               std::filesystem::file_size(path), blocks, runs);
    fmt::print("  default parser  {:8.1f} ms\n  {}     {:8.1f} ms\n  ratio           {:8.3f} (target <= 0.3)\n",
               zip_ours * 1e3, who, zip_theirs * 1e3, zip_ours / zip_theirs);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
