// The default document parser against references on files written in this run:
// - PDF: pdftotext (the command-line tool over the same PDF library) on one
//   300-page text PDF and one 3-page PDF written by fpdf2; medians of several warm
//   runs; target ratio (ours / theirs) 1.25 or less. The parser reads every PDF in a
//   helper process of its own, as pdftotext is one: the cost of that child per file
//   is shown as the median time of a parse whose helper starts, finds no PDF and
//   exits.
// - HTML: Python's html2text at 80 columns on one 5 MB standalone page pandoc
//   wrote from generated Markdown; one run each (html2text timed inside Python,
//   file read included, start-up excluded); target ratio 0.2 or less.
// - Word and spreadsheet: a 5,000-paragraph docx (python-docx) and a 50,000-row
//   xlsx (openpyxl) against python-docx reading every paragraph's text and
//   openpyxl (read-only) reading every cell value of the same files, timed inside
//   Python (file opened each time, start-up and imports left out); medians of the
//   same number of runs; target ratio 0.3 or less.
// - Spreadsheet memory: the same xlsx read through the Python module the way a
//   host reads it (a session's agentic_parse call, in a child interpreter) against
//   openpyxl in read-only mode reading every cell (in another child); the peak of
//   each child's resident memory above what it held before the read; target ratio
//   2 or less. With --baseline-module, the same for another build of the module.
// Usage: documents_bench [--runs N] [--pages N] [--html-bytes N] [--paragraphs N]
//                        [--module DIR] [--baseline-module DIR]
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "default_parser/default_parser.hpp"
#include "default_parser/pdf_text.hpp"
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

// What `document_memory.py {reader} {file}` prints: the child's peak growth in
// bytes, with `module` on its module path when given.
long peak_growth(const std::string& script, const std::string& reader, const std::filesystem::path& file,
                 const std::string& module) {
  std::string pattern = (std::filesystem::temp_directory_path() / "uruz-docs-memory-XXXXXX").string();
  int fd = mkstemp(pattern.data());
  if (fd < 0) std::exit(1);
  ::close(fd);
  std::string env = module.empty() ? std::string() : "PYTHONPATH=" + shell_quoted(module) + " ";
  run(fmt::format("{}python3 {} {} {} > {}", env, shell_quoted(script), reader, shell_quoted(file.string()),
                  shell_quoted(pattern)));
  long bytes = std::stol(uruz::DocumentFile::open(pattern).read_all());
  std::filesystem::remove(pattern);
  return bytes;
}

// The spreadsheet read by the module and by openpyxl, each in a child of its own.
void spreadsheet_memory(const std::filesystem::path& xlsx, const std::string& script, const std::string& module,
                        const std::string& baseline_module) {
  const double mib = 1 << 20;
  const long ours = peak_growth(script, "uruz", xlsx, module);
  const long theirs = peak_growth(script, "openpyxl", xlsx, {});
  fmt::print("documents_bench: peak memory reading {} of {} bytes, in child interpreters\n", xlsx.filename().string(),
             std::filesystem::file_size(xlsx));
  if (!baseline_module.empty()) {
    const long before = peak_growth(script, "uruz", xlsx, baseline_module);
    fmt::print("  baseline module {:8.1f} MiB  (ratio {:.2f})\n", before / mib, static_cast<double>(before) / theirs);
  }
  fmt::print("  rir_uruz        {:8.1f} MiB\n  openpyxl (r/o)  {:8.1f} MiB\n  ratio           {:8.2f} (target <= 2)\n",
             ours / mib, theirs / mib, static_cast<double>(ours) / theirs);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  int pages = 300;
  long html_bytes = 5000000;
  int paragraphs = 5000;
  // The module built beside this program unless given.
  std::string module = (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "python").string();
  std::string baseline_module;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--runs") runs = std::atoi(argv[i + 1]);
    if (flag == "--pages") pages = std::atoi(argv[i + 1]);
    if (flag == "--html-bytes") html_bytes = std::atol(argv[i + 1]);
    if (flag == "--paragraphs") paragraphs = std::atoi(argv[i + 1]);
    if (flag == "--module") module = argv[i + 1];
    if (flag == "--baseline-module") baseline_module = argv[i + 1];
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "uruz-docs-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  const std::filesystem::path dir = pattern;
  const char* root = std::getenv("URUZ_SOURCE_DIR");
  const std::string support = std::string(root ? root : ".") + "/tests/support/";
  std::string script = support + "make_pdfs.py";
  run(fmt::format("python3 {} {} --pages {}", shell_quoted(script), shell_quoted(dir.string()), pages));
  run(fmt::format("python3 {} {}", shell_quoted(script), shell_quoted(dir.string())));

  auto registry = uruz::DocumentParserRegistry::standard();
  size_t blocks = 0;
  for (const char* name : {"long.pdf", "text.pdf"}) {
    const auto pdf = dir / name;
    double ours = uruz::bench::median_seconds(runs, [&] {
      auto doc = registry.parse_file_document(pdf);
      if (!doc) std::abort();
      blocks = doc->blocks.size();
    });
    double theirs = uruz::bench::median_seconds(runs, [&] {
      run(fmt::format("pdftotext {} {}", shell_quoted(pdf.string()), shell_quoted((dir / "out.txt").string())));
    });
    fmt::print("documents_bench: {}, {} bytes, {} blocks, medians of {} runs\n", name, std::filesystem::file_size(pdf),
               blocks, runs);
    fmt::print(
        "  default parser  {:8.1f} ms\n  pdftotext       {:8.1f} ms\n  ratio           {:8.2f} (target <= 1.25)\n",
        ours * 1e3, theirs * 1e3, ours / theirs);
  }
  const auto not_pdf = dir / "empty.pdf";
  run(fmt::format(": > {}", shell_quoted(not_pdf.string())));
  double child = uruz::bench::median_seconds(runs, [&] {
    if (uruz::extract_pdf_text(uruz::DocumentFile::open(not_pdf))) std::abort();
  });
  fmt::print("documents_bench: the PDF helper started on a file it cannot load, medians of {} runs\n", runs);
  fmt::print("  child per file  {:8.1f} ms\n", child * 1e3);

  run(fmt::format("python3 {} {} --long {}", shell_quoted(support + "make_markup_docs.py"), shell_quoted(dir.string()),
                  html_bytes));
  const auto html = dir / "long.html";
  double html_ours = uruz::bench::median_seconds(1, [&] {
    auto doc = registry.parse_file_document(html);
    if (!doc) std::abort();
    blocks = doc->blocks.size();
  });
  const auto took = dir / "html2text.seconds";
  run(
      fmt::format("python3 -c 'import sys, time, html2text\n"
                  "start = time.perf_counter()\n"
                  "h = html2text.HTML2Text()\n"
                  "h.body_width = 80\n"
                  "text = h.handle(open(sys.argv[1], encoding=\"utf-8\").read())\n"
                  "open(sys.argv[2], \"w\").write(str(time.perf_counter() - start))' {} {}",
                  shell_quoted(html.string()), shell_quoted(took.string())));
  double html_theirs = std::stod(uruz::DocumentFile::open(took).read_all());
  fmt::print("documents_bench: HTML page of {} bytes, {} blocks, one run each\n", std::filesystem::file_size(html),
             blocks);
  fmt::print("  default parser  {:8.1f} ms\n  html2text       {:8.1f} ms\n  ratio           {:8.3f} (target <= 0.2)\n",
             html_ours * 1e3, html_theirs * 1e3, html_ours / html_theirs);

  run(fmt::format("python3 {} {} --bench {}", shell_quoted(support + "make_zip_docs.py"), shell_quoted(dir.string()),
                  paragraphs));
  const std::string reference = std::string(root ? root : ".") + "/bench/zip_reference.py";
  for (const char* name : {"long.docx", "long.xlsx"}) {
    const auto path = dir / name;
    double zip_ours = uruz::bench::median_seconds(runs, [&] {
      auto doc = registry.parse_file_document(path);
      if (!doc) std::abort();
      blocks = doc->blocks.size();
    });
    const auto seconds = dir / "reference.seconds";
    run(fmt::format("python3 {} {} {} > {}", shell_quoted(reference), shell_quoted(path.string()), runs,
                    shell_quoted(seconds.string())));
    double zip_theirs = std::stod(uruz::DocumentFile::open(seconds).read_all());
    const char* who = std::string_view(name).ends_with("docx") ? "python-docx" : "openpyxl   ";
    fmt::print("documents_bench: {} of {} bytes, {} blocks, medians of {} runs\n", name,
               std::filesystem::file_size(path), blocks, runs);
    fmt::print("  default parser  {:8.1f} ms\n  {}     {:8.1f} ms\n  ratio           {:8.3f} (target <= 0.3)\n",
               zip_ours * 1e3, who, zip_theirs * 1e3, zip_ours / zip_theirs);
  }
  spreadsheet_memory(dir / "long.xlsx", std::string(root ? root : ".") + "/bench/document_memory.py", module,
                     baseline_module);
  std::filesystem::remove_all(dir);
  return 0;
}
