// What one parse of a document may build, the same for every format: bytes of
// text (what the readers gather into blocks, labels and rendered pages, counted
// as it is gathered) and nodes held at once (the elements open in a streamed XML
// member, the elements of an HTML page's tree, the parts of an e-mail message and
// the blocks of the document). A reader charges what it builds as it builds it,
// so a parse past either bound stops there and fails; it never holds more first.
//
// One budget belongs to one parse on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "document_parser/document_parser.hpp"

namespace uruz {

inline constexpr uint64_t kMaxParseTextBytes = uint64_t{64} << 20;
inline constexpr uint64_t kMaxParseNodes = 1'000'000;

// A parse stopped at one of its bounds: this budget, or the inflation bounds of a
// ZIP archive. Readers that pass over a member or a part they cannot read let it
// through.
class ParseBoundExceeded : public DocumentParseError {
 public:
  using DocumentParseError::DocumentParseError;
};

class ParseBudget {
 public:
  explicit ParseBudget(uint64_t text_bytes = kMaxParseTextBytes, uint64_t nodes = kMaxParseNodes)
      : max_text_(text_bytes), max_nodes_(nodes) {}

  // Counts `bytes` more of text. Throws ParseBoundExceeded "document exceeds the
  // parse budget", cause "more than {} bytes of text", past the bound.
  void add_text(uint64_t bytes) {
    if (bytes > max_text_ - text_) {
      text_ = max_text_;
      throw ParseBoundExceeded(kExceeded, "more than " + std::to_string(max_text_) + " bytes of text");
    }
    text_ += bytes;
  }
  // Counts `count` more nodes held; throws as above with "more than {} nodes".
  void hold_nodes(uint64_t count) {
    if (count > max_nodes_ - nodes_)
      throw ParseBoundExceeded(kExceeded, "more than " + std::to_string(max_nodes_) + " nodes");
    nodes_ += count;
  }
  // Nodes no longer held (at most as many as are).
  void release_nodes(uint64_t count) { nodes_ -= count < nodes_ ? count : nodes_; }

  // What was used at one point; restore() gives back what was charged since, for
  // an attempt whose every result was thrown away.
  struct Mark {
    uint64_t text;
    uint64_t nodes;
  };
  Mark mark() const { return {text_, nodes_}; }
  void restore(Mark mark) {
    text_ = mark.text;
    nodes_ = mark.nodes;
  }

  uint64_t text_left() const { return max_text_ - text_; }
  uint64_t nodes_left() const { return max_nodes_ - nodes_; }
  uint64_t nodes_held() const { return nodes_; }

 private:
  static constexpr const char* kExceeded = "document exceeds the parse budget";

  uint64_t max_text_;
  uint64_t max_nodes_;
  uint64_t text_ = 0;
  uint64_t nodes_ = 0;
};

}  // namespace uruz
