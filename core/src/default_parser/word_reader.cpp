// Word documents: the paragraphs of the body, endnotes, footers, footnotes and
// headers, in member-name order, each member read as a stream.
#include <fmt/format.h>

#include "default_parser/parse_budget.hpp"
#include "default_parser/text_blocks.hpp"
#include "default_parser/xml_text.hpp"
#include "default_parser/zip_archive.hpp"
#include "default_parser/zip_readers.hpp"
#include "text/unicode_space.hpp"

namespace uruz {
namespace {

bool is_word_member(std::string_view name) {
  if (name == "word/document.xml") return true;
  if (!name.ends_with(".xml")) return false;
  for (std::string_view prefix : {"word/header", "word/footer", "word/footnotes", "word/endnotes"})
    if (name.starts_with(prefix)) return true;
  return false;
}

// The paragraphs (`p`) of one member. A paragraph's text is that of the runs
// (`t`) in it that belong to no paragraph nested in it, each trimmed and joined
// as they stand, so a word split over runs comes whole; a paragraph nested in
// another (in a text box) is one of its own. Its style is the first `pStyle` in
// it outside nested paragraphs.
class Paragraphs final : public XmlHandler {
 public:
  explicit Paragraphs(ParseBudget& budget) : budget_(budget) {}

  void start(std::string_view name, const XmlAttributes& attributes) override {
    Role role = Role::Other;
    if (name == "p") {
      role = Role::Paragraph;
      slots_.open(DocumentBlock{
          .kind = DocumentBlockKind::Paragraph, .text = {}, .label = std::nullopt, .location = std::nullopt});
      open_.emplace_back();
    } else if (name == "t") {
      role = Role::Run;
      if (runs_++ == 0 && !open_.empty()) {
        run_owner_ = open_.size();
        run_start_ = open_.back().text.size();
        run_has_text_ = false;
      }
    } else if (name == "pStyle" && !open_.empty() && !open_.back().styled) {
      Open& p = open_.back();
      p.styled = true;
      const char* style = attributes.find("val");
      if (!style) style = attributes.find("w:val");
      p.heading = style && ascii_lower(style).find("heading") != std::string::npos;
    }
    roles_.push_back(role);
  }

  void end() override {
    const Role role = roles_.back();
    roles_.pop_back();
    if (role == Role::Run) {
      if (--runs_ == 0 && run_owner_ != 0 && run_owner_ <= open_.size()) {
        std::string& text = open_[run_owner_ - 1].text;
        if (!run_has_text_) text.resize(run_start_);
        else text.resize(run_start_ + text::trim_space_end(std::string_view(text).substr(run_start_)).size());
        run_owner_ = 0;
      }
      return;
    }
    if (role != Role::Paragraph) return;
    Open p = std::move(open_.back());
    open_.pop_back();
    if (run_owner_ > open_.size()) run_owner_ = 0;
    std::string text = normalize_text(p.text);
    if (!text.empty() && (p.heading || looks_like_heading(text))) slots_.top().kind = DocumentBlockKind::Heading;
    slots_.close(std::move(text));
  }

  void text(std::string_view piece) override {
    if (runs_ == 0 || run_owner_ == 0 || run_owner_ > open_.size()) return;
    std::string& text = open_[run_owner_ - 1].text;
    if (!run_has_text_) {
      piece = text::trim_space_start(piece);
      if (piece.empty()) return;
      run_has_text_ = true;
    }
    budget_.add_text(piece.size());
    text.append(piece);
  }

  void comment(std::string_view) override {}

  std::vector<DocumentBlock> take() { return slots_.take(); }

 private:
  enum class Role : uint8_t { Paragraph, Run, Other };

  struct Open {
    std::string text;
    bool styled = false;
    bool heading = false;
  };

  ParseBudget& budget_;
  BlockSlots slots_{budget_};
  std::vector<Open> open_;  // per open paragraph, innermost last
  std::vector<Role> roles_;
  size_t runs_ = 0;       // runs open (a run in a run counts with the outer one)
  size_t run_owner_ = 0;  // 1 + the index in open_ of the paragraph the open run belongs to; 0: none
  size_t run_start_ = 0;
  bool run_has_text_ = false;
};

}  // namespace

ParsedDocument read_word_file(const DocumentFile& file, ParseBudget& budget) {
  ZipArchive archive = open_zip(file);
  ParsedDocument doc;
  for (const auto& name : archive.sorted_names()) {
    if (!is_word_member(name)) continue;
    Paragraphs paragraphs(budget);
    read_zip_xml(archive, name, paragraphs, budget, "failed to parse docx xml");
    auto blocks = paragraphs.take();
    if (blocks.empty())
      blocks = text_blocks(extract_zip_xml_text(archive, name, budget), DocumentBlockKind::Paragraph, budget);
    append_member_blocks(doc, name, std::move(blocks), MemberLabels::Member, budget);
  }
  return finish_zip_document(std::move(doc), file);
}

}  // namespace uruz
