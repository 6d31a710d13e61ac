// Word documents: the paragraphs of the body, endnotes, footers, footnotes and
// headers, in member-name order, each member read as a stream.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "default_parser/parse_budget.hpp"
#include "default_parser/text_blocks.hpp"
#include "default_parser/xml_text.hpp"
#include "default_parser/zip_archive.hpp"
#include "default_parser/zip_readers.hpp"

namespace uruz {
namespace {

bool is_word_member(std::string_view name) {
  if (name == "word/document.xml") return true;
  if (!name.ends_with(".xml")) return false;
  for (std::string_view prefix : {"word/header", "word/footer", "word/footnotes", "word/endnotes"})
    if (name.starts_with(prefix)) return true;
  return false;
}

// The paragraphs (`p`) of one member, those nested in another (in a text box)
// included. A paragraph's text is that of all the runs (`t`) in it, nested
// paragraphs' included, each trimmed and joined as they stand (so a word split
// over runs comes whole), normalised; its style is the first `pStyle` in it. The
// runs of a nest of paragraphs are gathered once, and each paragraph is cut from
// them at its end (see "blocks" in xml_text.hpp).
class Paragraphs final : public XmlHandler {
 public:
  explicit Paragraphs(ParseBudget& budget) : budget_(budget) {}

  void start(std::string_view name, const XmlAttributes& attributes) override {
    Role role = Role::Other;
    if (name == "p") {
      role = Role::Paragraph;
      slots_.open(DocumentBlock{
          .kind = DocumentBlockKind::Paragraph, .text = {}, .label = std::nullopt, .location = std::nullopt});
      open_.push_back(Open{.begin = gathered_.size()});
    } else if (name == "t") {
      role = Role::Run;
      if (runs_++ == 0) run_.open("");
    } else if (name == "pStyle" && unstyled_ < open_.size()) {
      // The first style in a paragraph is that of every open paragraph not yet styled.
      const char* style = attributes.find("val");
      if (!style) style = attributes.find("w:val");
      const bool heading = style && ascii_lower(style).find("heading") != std::string::npos;
      for (; unstyled_ < open_.size(); ++unstyled_) open_[unstyled_].heading = heading;
    }
    roles_.push_back(role);
  }

  void end() override {
    const Role role = roles_.back();
    roles_.pop_back();
    if (role == Role::Run) {
      if (--runs_ == 0) run_.close();
      return;
    }
    if (role != Role::Paragraph) return;
    const Open p = open_.back();
    open_.pop_back();
    unstyled_ = std::min(unstyled_, open_.size());
    std::string text =
        open_.empty() ? settled_text(std::exchange(gathered_, {})) : cut_block_text(gathered_, p.begin, budget_);
    if (!text.empty() && (p.heading || looks_like_heading(text))) slots_.top().kind = DocumentBlockKind::Heading;
    slots_.close(std::move(text));
  }

  void text(std::string_view piece) override {
    if (runs_ == 0 || open_.empty()) return;
    budget_.add_text(run_.add(gathered_, piece));
  }

  void comment(std::string_view) override {}

  std::vector<DocumentBlock> take() { return slots_.take(); }

 private:
  enum class Role : uint8_t { Paragraph, Run, Other };

  struct Open {
    size_t begin = 0;  // where its text begins in gathered_
    bool heading = false;
  };

  ParseBudget& budget_;
  BlockSlots slots_{budget_};
  std::string gathered_;    // the runs' text since the outermost open paragraph began
  std::vector<Open> open_;  // per open paragraph, innermost last
  size_t unstyled_ = 0;     // open_[unstyled_..] have met no style yet
  std::vector<Role> roles_;
  size_t runs_ = 0;       // runs open (a run in a run counts with the outer one)
  NormalizedPieces run_;  // each run is one piece, joined to the one before as it stands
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
