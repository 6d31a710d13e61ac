#include "tools/builtin/agentic_search_workspace.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "document_parser/document_parser.hpp"
#include "file_io.hpp"
#include "text/line_cut.hpp"
#include "text/unicode_space.hpp"
#include "text_case.hpp"
#include "tools/walk/line_search.hpp"
#include "tools/walk/parallel_walk.hpp"
#include "tools/walk/path_filter.hpp"
#include "tools/walk/walker.hpp"
#include "tools/workspace_file.hpp"
#include "utf8_text.hpp"

namespace uruz {
namespace {

using tools::walk::EntryKind;
using tools::walk::FileSearcher;
using tools::walk::LineSearch;
using tools::walk::ParallelFiles;
using tools::walk::PathFilter;
using tools::walk::WalkEntry;

constexpr size_t kPrintedMatchLines = 5;

// A searcher that keeps no state of its own.
class FunctionSearcher final : public FileSearcher {
 public:
  explicit FunctionSearcher(std::function<size_t(const WalkEntry&, size_t)> search) : search_(std::move(search)) {}
  size_t search(const WalkEntry& entry, size_t index) override { return search_(entry, index); }

 private:
  std::function<size_t(const WalkEntry&, size_t)> search_;
};

// One case-insensitive literal search per keyword; a keyword whose expression does
// not compile is left out.
struct KeywordSearch {
  std::string keyword;
  LineSearch search;
};

std::vector<KeywordSearch> keyword_searches(const std::vector<std::string>& keywords) {
  std::vector<KeywordSearch> searches;
  for (const auto& keyword : keywords) {
    LineSearch search("(?i)" + re2::RE2::QuoteMeta(keyword));
    if (search.ok()) searches.push_back({keyword, std::move(search)});
  }
  return searches;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The searches that settle whether a text holds any keyword: every keyword but
// those that hold a shorter one (both ASCII, case aside), whose every hit is a hit
// of the shorter one too. Tried one by one: a search for one literal runs several
// times faster than one for the alternatives together.
std::vector<const LineSearch*> any_keyword_searches(const std::vector<KeywordSearch>& searches) {
  std::vector<const LineSearch*> needed;
  for (const auto& [keyword, search] : searches) {
    const std::string lower = lower_case(keyword);
    const bool covered = is_ascii(keyword) && std::any_of(searches.begin(), searches.end(), [&](const auto& other) {
                           return other.keyword.size() < keyword.size() && is_ascii(other.keyword) &&
                                  lower.find(lower_case(other.keyword)) != std::string::npos;
                         });
    if (!covered) needed.push_back(&search);
  }
  return needed;
}

std::string_view block_kind_word(DocumentBlockKind kind) {
  static constexpr std::array<std::string_view, 9> kWords = {"paragraph", "heading", "table", "section", "metadata",
                                                             "slide",     "email",   "code",  "raw"};
  return kWords[static_cast<size_t>(kind)];
}

// The walk of the workspace for one search: the `include` filter (a file name glob
// left to the walker, a path glob tested here) and the walker's options. Any
// thread may ask it for candidates once it is made.
class WorkspaceWalk {
 public:
  WorkspaceWalk(const std::string& workspace, const std::optional<std::string>& include) : workspace_(workspace) {
    // An `include` that does not compile filters nothing.
    if (include) filter_ = PathFilter::compile(*include);
    try {
      root_ = open_in_workspace(workspace, workspace, OpenFor::Directory);
    } catch (const std::exception&) {
      return;
    }
    options_.global_rules = tools::walk::load_git_global_ignore();
    options_.file_filter = filter_ ? filter_->name_glob() : nullptr;
    options_.root_fd = root_.fd.get();
  }

  // Whether the workspace could be opened; without it there is nothing to walk.
  bool ready() const { return static_cast<bool>(root_.fd); }
  const tools::walk::WalkOptions& options() const { return options_; }

  // What `entry` is searched as: a regular file from the walker's own directories
  // (opened when `open_file`), or a link beneath the workspace, followed and opened
  // only while it stays inside it and leads to a file; nullopt for anything else
  // and for what `include` leaves out.
  std::optional<FileDescriptor> candidate(const WalkEntry& entry, bool open_file) const {
    if (entry.kind == EntryKind::File) {
      if (filter_ && !filter_->name_glob() && !filter_->matches(entry.relative)) return std::nullopt;
      if (!open_file) return FileDescriptor();
      FileDescriptor fd(tools::walk::open_entry(entry));
      if (!fd) return std::nullopt;
      return fd;
    }
    if (entry.kind != EntryKind::Symlink) return std::nullopt;
    if (filter_ && !filter_->matches(entry.relative)) return std::nullopt;
    try {
      return std::move(open_in_workspace(workspace_, entry.relative, OpenFor::File).fd);
    } catch (const std::exception&) {
      return std::nullopt;  // a link leading outside, nowhere, or to anything but a file
    }
  }

 private:
  const std::string& workspace_;
  std::optional<PathFilter> filter_;
  OpenedEntry root_;
  tools::walk::WalkOptions options_;
};

// Whether a document is one raw block and nothing else, as text files are parsed:
// its rendered lines are then pieces of that text's lines.
bool is_bare_text(const ParsedDocument& document) {
  if (document.blocks.size() != 1 || document.title) return false;
  const DocumentBlock& block = document.blocks.front();
  return block.kind == DocumentBlockKind::Raw && !block.label && !block.location;
}

// The lines of the file open as `fd`; nullopt when it is not searched, or when
// none of `any_keyword` finds a keyword in it, which for text is settled
// before the lines are cut.
std::optional<TextLines> read_lines(const WalkEntry& entry, FileDescriptor fd, const DocumentParserRegistry* registry,
                                    const std::vector<const LineSearch*>& any_keyword) {
  auto has_keyword = [&](std::string_view text) {
    return std::any_of(any_keyword.begin(), any_keyword.end(),
                       [&](const LineSearch* search) { return search->any_line_matches(text); });
  };
  if (registry) {
    std::optional<ParsedDocument> document;
    try {
      document = registry->parse_file_document(DocumentFile::adopt(std::move(fd), std::string(entry.path)));
    } catch (const DocumentParseError&) {
      return std::nullopt;
    }
    if (!document) return std::nullopt;
    if (is_bare_text(*document) && !has_keyword(document->blocks.front().text)) return std::nullopt;
    auto lines = TextLines::render(*document);
    if (!has_keyword(lines.text())) return std::nullopt;
    return lines;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<uint64_t>(st.st_size) > kAgenticPlainFileLimit) return std::nullopt;
  std::string text;
  try {
    text = read_descriptor(fd.get());
  } catch (const FileError&) {
    return std::nullopt;
  }
  if (!utf8::is_valid(text) || !has_keyword(text)) return std::nullopt;
  return TextLines::split(std::move(text));
}

bool all_blank(const TextLines& lines) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (!text::trim_space(lines[i]).empty()) return false;
  return true;
}

// Lines as the listing shows them: each cut to the shown width.
std::vector<std::string> copy_lines(const TextLines& lines, size_t from, size_t to) {
  std::vector<std::string> out;
  for (size_t i = from; i < to; ++i) out.push_back(text::cut_line(lines[i]));
  return out;
}

// The file's match, or nullopt without a hit.
std::optional<FileMatch> score_file(std::string path, TextLines lines, const std::vector<KeywordSearch>& searches,
                                    size_t context_lines) {
  std::vector<size_t> hits;  // one entry per keyword and line it hits
  size_t coverage = 0;
  for (const auto& [keyword, search] : searches) {
    const size_t before = hits.size();
    search.each_matching_line(lines.text(), [&](size_t start, size_t) {
      const size_t line = lines.line_at(start);
      if (hits.size() == before || hits.back() != line) hits.push_back(line);
      return true;
    });
    if (hits.size() > before) ++coverage;
  }
  if (hits.empty()) return std::nullopt;
  std::sort(hits.begin(), hits.end());
  std::vector<std::pair<size_t, size_t>> counted;  // line, hit count
  for (size_t line : hits) {
    if (!counted.empty() && counted.back().first == line) ++counted.back().second;
    else counted.emplace_back(line, 1);
  }
  // Most hits first; equal counts in line order.
  std::stable_sort(counted.begin(), counted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (counted.size() > kMaxMatchLines) counted.resize(kMaxMatchLines);
  std::sort(counted.begin(), counted.end());
  FileMatch match;
  for (const auto& [line, count] : counted) {
    MatchLine m;
    m.text = text::cut_line(lines[line]);
    m.context_before = copy_lines(lines, line >= context_lines ? line - context_lines : 0, line);
    m.context_after = copy_lines(lines, line + 1, line + 1 + std::min(context_lines, lines.size() - line - 1));
    m.line_number = line + 1;
    match.matches.push_back(std::move(m));
  }
  match.kind = file_kind_of(path);
  const float covered = static_cast<float>(coverage) / static_cast<float>(searches.size());
  const float density = static_cast<float>(match.matches.size()) / std::sqrt(static_cast<float>(lines.size()));
  match.relevance = covered * density * file_kind_weight(match.kind);
  match.path = std::move(path);
  match.lines = std::move(lines);
  return match;
}

}  // namespace

FileKind file_kind_of(std::string_view path) {
  const auto ext = file_extension(std::filesystem::path(std::string(path)));
  if (!ext || !utf8::is_valid(*ext)) return FileKind::File;
  static constexpr std::array<std::string_view, 12> kCode = {"c",  "h",   "rs",  "py",  "ts",  "js",
                                                             "go", "tsx", "jsx", "cpp", "hpp", "java"};
  static constexpr std::array<std::string_view, 6> kConfig = {"yml", "ini", "toml", "yaml", "json", "conf"};
  static constexpr std::array<std::string_view, 4> kDocs = {"md", "txt", "rst", "adoc"};
  auto in = [&](const auto& list) { return std::find(list.begin(), list.end(), *ext) != list.end(); };
  if (in(kCode)) return FileKind::Code;
  if (in(kConfig)) return FileKind::Config;
  if (in(kDocs)) return FileKind::Docs;
  return FileKind::File;
}

std::string_view file_kind_label(FileKind kind) {
  switch (kind) {
    case FileKind::Code: return "code";
    case FileKind::Config: return "config";
    case FileKind::Docs: return "docs";
    case FileKind::File: break;
  }
  return "file";
}

float file_kind_weight(FileKind kind) {
  switch (kind) {
    case FileKind::Code: return 1.2f;
    case FileKind::Config: return 1.0f;
    case FileKind::Docs: return 0.9f;
    case FileKind::File: break;
  }
  return 0.8f;
}

TextLines TextLines::split(std::string text) {
  TextLines lines;
  lines.text_ = std::move(text);
  const std::string_view all(lines.text_);
  for (size_t start = 0; start < all.size();) {
    const size_t nl = all.find('\n', start);
    size_t end = nl == std::string_view::npos ? all.size() : nl;
    const size_t next = nl == std::string_view::npos ? all.size() : nl + 1;
    if (nl != std::string_view::npos && end > start && all[end - 1] == '\r') --end;
    lines.spans_.emplace_back(start, end);
    start = next;
  }
  return lines;
}

void TextLines::add(std::string_view line) {
  if (!spans_.empty()) text_ += '\n';
  const size_t begin = text_.size();
  text_.append(line);
  spans_.emplace_back(begin, text_.size());
}

TextLines TextLines::render(const ParsedDocument& document) {
  TextLines lines;
  if (document.title) {
    const auto title = text::trim_space(*document.title);
    if (!title.empty()) lines.add(fmt::format("# {}", title));
  }
  for (const auto& block : document.blocks) {
    if (block.location) {
      std::vector<std::string> parts;
      if (block.location->source) {
        const auto source = text::trim_space(*block.location->source);
        if (!source.empty()) parts.push_back(fmt::format("source={}", source));
      }
      if (block.location->page) parts.push_back(fmt::format("page={}", *block.location->page));
      if (block.location->ordinal) parts.push_back(fmt::format("ordinal={}", *block.location->ordinal));
      if (!parts.empty()) lines.add(fmt::format("[loc] {}", fmt::join(parts, ", ")));
    }
    if (block.label) {
      const auto label = text::trim_space(*block.label);
      if (!label.empty()) lines.add(fmt::format("[{}] {}", block_kind_word(block.kind), label));
    }
    const std::string_view body(block.text);
    for (size_t start = 0; start <= body.size();) {
      const size_t nl = body.find('\n', start);
      const size_t end = nl == std::string_view::npos ? body.size() : nl;
      const auto line = text::trim_space_end(body.substr(start, end - start));
      if (!line.empty()) lines.add(line);
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }
  return lines;
}

size_t TextLines::line_at(size_t offset) const {
  auto after = std::upper_bound(spans_.begin(), spans_.end(), offset,
                                [](size_t at, const std::pair<size_t, size_t>& span) { return at < span.first; });
  return after == spans_.begin() ? 0 : static_cast<size_t>(after - spans_.begin()) - 1;
}

std::vector<FileMatch> search_workspace(const std::string& workspace, const std::vector<std::string>& keywords,
                                        size_t file_cap, const std::optional<std::string>& include,
                                        size_t context_lines, const DocumentParserRegistry* registry) {
  std::vector<FileMatch> found;
  const auto searches = keyword_searches(keywords);
  if (searches.empty()) return found;
  const auto any_keyword = any_keyword_searches(searches);
  const WorkspaceWalk walk(workspace, include);
  if (!walk.ready()) return found;
  // Files are read and scored on several threads; their matches are taken back
  // in walk order, which the ranking keeps among equals.
  std::vector<std::optional<FileMatch>> slots(tools::walk::kParallelWindow);
  ParallelFiles files;
  files.make_searcher = [&]() -> std::unique_ptr<FileSearcher> {
    return std::make_unique<FunctionSearcher>([&](const WalkEntry& entry, size_t index) -> size_t {
      auto fd = walk.candidate(entry, true);
      if (!fd) return 0;
      auto lines = read_lines(entry, std::move(*fd), registry, any_keyword);
      if (!lines || all_blank(*lines)) return 0;
      auto& slot = slots[index % tools::walk::kParallelWindow];
      slot = score_file(std::string(entry.path), std::move(*lines), searches, context_lines);
      return slot ? slot->lines.text().size() : 0;
    });
  };
  files.take = [&](size_t index) {
    auto& slot = slots[index % tools::walk::kParallelWindow];
    if (slot) found.push_back(std::move(*slot));
    slot.reset();
    return true;
  };
  tools::walk::walk_files_in_parallel(workspace, walk.options(), tools::walk::walk_threads(), files);
  std::stable_sort(found.begin(), found.end(),
                   [](const FileMatch& a, const FileMatch& b) { return a.relevance > b.relevance; });
  if (found.size() > file_cap) found.resize(file_cap);
  return found;
}

std::vector<std::string> find_matching_files(const std::string& workspace, const std::vector<std::string>& keywords,
                                             size_t max_results, const std::optional<std::string>& include) {
  std::vector<std::string> paths;
  const auto searches = keyword_searches(keywords);
  if (searches.empty()) return paths;
  const WorkspaceWalk walk(workspace, include);
  if (!walk.ready()) return paths;
  tools::walk::walk(workspace, walk.options(), [&](const WalkEntry& entry) {
    auto fd = walk.candidate(entry, false);
    if (!fd) return true;
    if (*fd) {
      struct stat st {};
      if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
    }
    const std::string_view name = utf8::is_valid(entry.name) ? entry.name : std::string_view();
    for (const auto& [keyword, search] : searches) {
      bool hit = false;
      search.each_matching_line(name, [&](size_t, size_t) {
        hit = true;
        return false;
      });
      if (!hit) continue;
      paths.emplace_back(entry.path);
      return paths.size() < max_results;
    }
    return true;
  });
  return paths;
}

std::string format_results(const std::vector<FileMatch>& matches, std::string_view query) {
  std::string out = fmt::format("Found {} file(s) matching \"{}\"\n\n", matches.size(), query);
  for (size_t f = 0; f < matches.size(); ++f) {
    const FileMatch& file = matches[f];
    if (f > 0) out += "\n";
    out += fmt::format("─── {} ({}, relevance: {:.2f}) ───\n", utf8::to_lossy(file.path), file_kind_label(file.kind),
                       file.relevance);
    const size_t shown = std::min(file.matches.size(), kPrintedMatchLines);
    for (size_t i = 0; i < shown; ++i) {
      const MatchLine& m = file.matches[i];
      for (const auto& line : m.context_before) out += fmt::format("  {}\n", line);
      out += fmt::format("▶ L{}: {}\n", m.line_number, m.text);
      for (const auto& line : m.context_after) out += fmt::format("  {}\n", line);
      out += "\n";
    }
    if (file.matches.size() > kPrintedMatchLines)
      out += fmt::format("  ... {} more matches\n", file.matches.size() - kPrintedMatchLines);
  }
  return out;
}

}  // namespace uruz
