// Spreadsheets: one table block per worksheet, its rows on lines and its cells
// separated by tabs, shared strings resolved. The shared strings and each sheet
// are read as a stream of elements as they inflate; only the texts are kept, the
// shared strings in one buffer.
#include <cstdint>

#include "default_parser/parse_budget.hpp"
#include "default_parser/xml_text.hpp"
#include "default_parser/zip_archive.hpp"
#include "default_parser/zip_readers.hpp"
#include "text/unicode_space.hpp"

namespace uruz {
namespace {

// The shared strings, all in one text.
class SharedStrings {
 public:
  size_t size() const { return ends_.size(); }
  std::string_view operator[](size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }
  std::string& text() { return text_; }
  void end_entry() { ends_.push_back(text_.size()); }
  void clear() {
    text_.clear();
    ends_.clear();
  }

 private:
  std::string text_;
  std::vector<size_t> ends_;
};

// Appends to `out` the texts of `t` elements, each trimmed as a whole: pieces
// come while `open()` holds, and `close()` trims what the element gave.
class TrimmedRun {
 public:
  void open(std::string& out) {
    out_ = &out;
    start_ = out.size();
    has_text_ = false;
  }
  bool is_open() const { return out_ != nullptr; }
  void add(std::string_view piece, ParseBudget& budget) {
    if (!out_) return;
    if (!has_text_) {
      piece = text::trim_space_start(piece);
      if (piece.empty()) return;
      has_text_ = true;
    }
    budget.add_text(piece.size());
    out_->append(piece);
  }
  void close() {
    if (!out_) return;
    out_->resize(start_ + text::trim_space_end(std::string_view(*out_).substr(start_)).size());
    out_ = nullptr;
  }

 private:
  std::string* out_ = nullptr;
  size_t start_ = 0;
  bool has_text_ = false;
};

// Every `si` is one entry, its text the trimmed `t` texts in it run together.
class SharedStringsReader final : public XmlHandler {
 public:
  SharedStringsReader(SharedStrings& strings, ParseBudget& budget) : strings_(strings), budget_(budget) {}

  void start(std::string_view name, const XmlAttributes&) override {
    ++depth_;
    if (name == "si" && entry_ == 0) entry_ = depth_;
    else if (name == "t" && entry_ != 0 && !run_.is_open()) {
      run_.open(strings_.text());
      run_depth_ = depth_;
    }
  }
  void end() override {
    if (run_.is_open() && depth_ == run_depth_) run_.close();
    if (depth_ == entry_) {
      strings_.end_entry();
      budget_.add_text(sizeof(size_t));
      entry_ = 0;
    }
    --depth_;
  }
  void text(std::string_view piece) override { run_.add(piece, budget_); }
  void comment(std::string_view) override {}

 private:
  SharedStrings& strings_;
  ParseBudget& budget_;
  TrimmedRun run_;
  size_t depth_ = 0;
  size_t entry_ = 0;  // the depth of the open entry; 0: none
  size_t run_depth_ = 0;
};

// An index of "s" cells: decimal digits, optionally after one plus sign.
std::optional<uint64_t> string_index(std::string_view v) {
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// The rows of one sheet: the values of the cells (`c`) that are children of a row
// (`row`), by their type (`t`): the `t` texts of an inline string, else the
// first `v` in the cell, a shared string's index resolved.
class SheetReader final : public XmlHandler {
 public:
  SheetReader(const SharedStrings& strings, ParseBudget& budget) : strings_(strings), budget_(budget) {}

  void start(std::string_view name, const XmlAttributes& attributes) override {
    const Role parent = roles_.empty() ? Role::Other : roles_.back();
    Role role = Role::Other;
    if (name == "row") {
      role = Role::Row;
      rows_.emplace_back();
    } else if (name == "c" && parent == Role::Row && !in_cell_) {
      role = Role::Cell;
      in_cell_ = true;
      const char* type = attributes.find("t");
      cell_type_ = !type                                   ? CellType::Other
                   : std::string_view(type) == "inlineStr" ? CellType::Inline
                   : std::string_view(type) == "s"         ? CellType::Shared
                                                           : CellType::Other;
      value_.clear();
      v_done_ = false;
    } else if (in_cell_ && !run_.is_open()) {
      const bool inline_run = cell_type_ == CellType::Inline && name == "t";
      const bool value = cell_type_ != CellType::Inline && name == "v" && !v_done_;
      if (inline_run || value) {
        role = value ? Role::Value : Role::Run;
        run_.open(value_);
      }
    }
    roles_.push_back(role);
  }

  void end() override {
    const Role role = roles_.back();
    roles_.pop_back();
    switch (role) {
      case Role::Value: v_done_ = true; [[fallthrough]];
      case Role::Run: run_.close(); break;
      case Role::Cell: end_cell(); break;
      case Role::Row: end_row(); break;
      case Role::Other: break;
    }
  }

  void text(std::string_view piece) override { run_.add(piece, budget_); }
  void comment(std::string_view) override {}

  std::string take() { return std::move(sheet_); }

 private:
  enum class Role : uint8_t { Row, Cell, Value, Run, Other };
  enum class CellType : uint8_t { Inline, Shared, Other };

  void end_cell() {
    in_cell_ = false;
    std::string_view value = value_;
    bool shared = false;
    if (cell_type_ == CellType::Shared && !value.empty()) {
      auto index = string_index(value);
      shared = index && *index < strings_.size();
      if (shared) value = strings_[*index];
    }
    if (value.empty() || rows_.empty()) return;
    std::string& row = rows_.back();
    if (!row.empty()) row += '\t';
    // The cell's own text was charged as it was gathered: it moves into the row.
    // A shared string is copied into it here.
    budget_.add_text(shared ? value.size() + 1 : 1);
    row.append(value);
  }

  void end_row() {
    std::string row = std::move(rows_.back());
    rows_.pop_back();
    if (row.empty()) return;
    if (!sheet_.empty()) sheet_ += '\n';
    sheet_ += row;
  }

  const SharedStrings& strings_;
  ParseBudget& budget_;
  std::vector<Role> roles_;
  std::vector<std::string> rows_;  // the open rows' texts (rows in rows are read apart)
  std::string sheet_;
  bool in_cell_ = false;
  CellType cell_type_ = CellType::Other;
  std::string value_;
  bool v_done_ = false;
  TrimmedRun run_;
};

// Missing, unreadable or malformed shared strings leave the table empty; only a
// bound of the archive or the budget fails the parse.
SharedStrings shared_strings(ZipArchive& archive, ParseBudget& budget) {
  SharedStrings strings;
  const auto mark = budget.mark();
  try {
    SharedStringsReader reader(strings, budget);
    read_zip_xml(archive, "xl/sharedStrings.xml", reader, budget, "failed to parse XML");
  } catch (const ParseBoundExceeded&) {
    throw;
  } catch (const DocumentParseError&) {
    strings.clear();
    budget.restore(mark);
  }
  return strings;
}

}  // namespace

ParsedDocument read_spreadsheet_file(const DocumentFile& file, ParseBudget& budget) {
  ZipArchive archive = open_zip(file);
  const SharedStrings strings = shared_strings(archive, budget);
  ParsedDocument doc;
  for (const auto& name : archive.sorted_names()) {
    if (!name.starts_with("xl/worksheets/") || !name.ends_with(".xml")) continue;
    SheetReader reader(strings, budget);
    read_zip_xml(archive, name, reader, budget, "failed to parse worksheet xml");
    std::string text = reader.take();
    if (text::trim_space(text).empty()) continue;
    budget.hold_nodes(1);
    std::vector<DocumentBlock> blocks;
    blocks.push_back(DocumentBlock{
        .kind = DocumentBlockKind::Table, .text = std::move(text), .label = std::nullopt, .location = std::nullopt});
    append_member_blocks(doc, name, std::move(blocks), MemberLabels::Member, budget);
  }
  return finish_zip_document(std::move(doc), file);
}

}  // namespace uruz
