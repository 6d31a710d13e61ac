// The workspace side of the agentic search: walking the workspace (ignore files
// honoured, hidden entries included, the `include` glob as the file filter: a bare
// glob matches file names, one with "/" paths below the workspace, see
// tools/walk/path_filter.hpp),
// reading each candidate as text lines (through the session's document parsers
// when it has them), counting keyword hits per line and ranking the files; and the
// listing of file names that match a keyword.
//
// Every candidate is opened once beneath the workspace and read or parsed from that
// descriptor; a symbolic link is followed only while it stays inside the
// workspace. Blocking calls: run them on the blocking pool. Calls share nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace uruz {

class DocumentParserRegistry;
struct ParsedDocument;

// Plain files larger than this are not searched (without document parsers).
inline constexpr size_t kAgenticPlainFileLimit = 1048576;

enum class FileKind { Code, Config, Docs, File };

// From the file name's extension, compared exactly: code 1.2, config 1.0, docs 0.9,
// anything else (no extension too) file 0.8.
FileKind file_kind_of(std::string_view path);
std::string_view file_kind_label(FileKind kind);
float file_kind_weight(FileKind kind);

// The lines of one file as searched, held as one text.
class TextLines {
 public:
  // The lines of `text` split at "\n" ("\r" before it dropped), empty lines kept; a
  // final "\n" ends the last line rather than starting one.
  static TextLines split(std::string text);
  // The lines a parsed document is searched as: "# {title}", then per block a
  // "[loc] source=…, page=…, ordinal=…" line, a "[{kind}] {label}" line and the
  // block's non-empty lines with trailing white space removed.
  static TextLines render(const ParsedDocument& document);

  size_t size() const { return spans_.size(); }
  bool empty() const { return spans_.empty(); }
  std::string_view operator[](size_t index) const {
    return std::string_view(text_).substr(spans_[index].first, spans_[index].second - spans_[index].first);
  }
  // The text the lines were cut from: every line with "\n" between them.
  const std::string& text() const { return text_; }
  // The index of the line holding byte `offset` of text().
  size_t line_at(size_t offset) const;

 private:
  void add(std::string_view line);

  std::string text_;
  std::vector<std::pair<size_t, size_t>> spans_;  // begin and end of each line
};

// A matching line and its context, each cut to text::kShownLineWidth characters.
struct MatchLine {
  std::string text;
  std::vector<std::string> context_before;
  std::vector<std::string> context_after;
  size_t line_number = 0;  // 1-based
};

struct FileMatch {
  // The workspace joined with the path below it.
  std::string path;
  // At most kMaxMatchLines, in ascending line order.
  std::vector<MatchLine> matches;
  TextLines lines;
  float relevance = 0;
  FileKind kind = FileKind::File;
};

inline constexpr size_t kMaxMatchLines = 20;

// The files with a keyword hit, highest relevance first (equal ones in walk order),
// at most `file_cap`. Keywords are matched literally, ignoring case.
std::vector<FileMatch> search_workspace(const std::string& workspace, const std::vector<std::string>& keywords,
                                        size_t file_cap, const std::optional<std::string>& include,
                                        size_t context_lines, const DocumentParserRegistry* registry);

// The paths, in walk order, of the files whose name holds a keyword; the walk stops
// once `max_results` paths are found (a limit of 0 still gives the first).
std::vector<std::string> find_matching_files(const std::string& workspace, const std::vector<std::string>& keywords,
                                             size_t max_results, const std::optional<std::string>& include);

// The listing shown for the fast mode.
std::string format_results(const std::vector<FileMatch>& matches, std::string_view query);

}  // namespace uruz
