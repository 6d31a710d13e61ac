#include "security/growing_pattern.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "utf8_text.hpp"

namespace uruz {
namespace {

// The flags that change what an atom matches. U (lazy repetition by default) only
// changes which match is taken, which does not matter here.
struct Flags {
  bool fold = false;         // i
  bool dot_newline = false;  // s
  bool multi_line = false;   // m
};

struct Node {
  enum class Kind { kEmpty, kAtom, kAssertion, kSequence, kChoice, kRepeat };
  Kind kind = Kind::kEmpty;
  std::string text;         // an atom or an assertion, in a form that stands alone
  std::vector<Node> parts;  // a sequence's or a choice's parts; a repetition's one part
  int min = 0;
  int max = -1;  // -1: no upper bound
};

// The expression library's own limits on nesting and on a repetition's count.
constexpr int kDeepest = 1000;
constexpr int kLargestCount = 1000;

bool is_ascii_punctuation(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

Node leaf(Node::Kind kind, std::string text) {
  Node out;
  out.kind = kind;
  out.text = std::move(text);
  return out;
}

// `text` under the flag `flag` when `on`.
std::string flagged(std::string text, bool on, char flag) {
  if (!on) return text;
  return fmt::format("(?{}:{})", flag, text);
}

class PatternReader {
 public:
  explicit PatternReader(std::string_view pattern) : s_(pattern) {}

  std::optional<Node> pattern() {
    auto node = choice(Flags{}, 0);
    if (!node || pos_ != s_.size()) return std::nullopt;
    return node;
  }

 private:
  bool at(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool ahead(std::string_view text) const { return s_.substr(pos_).starts_with(text); }

  // Alternatives up to a ')' or the end. Flags set inside a group hold to its end,
  // across its alternatives.
  std::optional<Node> choice(Flags flags, int depth) {
    if (depth > kDeepest) return std::nullopt;
    Node out;
    out.kind = Node::Kind::kChoice;
    while (true) {
      auto part = sequence(flags, depth);
      if (!part) return std::nullopt;
      out.parts.push_back(std::move(*part));
      if (!at('|')) break;
      ++pos_;
    }
    if (out.parts.size() == 1) return std::move(out.parts.front());
    return out;
  }

  std::optional<Node> sequence(Flags& flags, int depth) {
    Node out;
    out.kind = Node::Kind::kSequence;
    while (pos_ < s_.size() && !at('|') && !at(')')) {
      auto part = atom(flags, depth);
      if (!part) return std::nullopt;
      while (true) {
        auto bounds = repetition();
        if (!bounds) break;
        if (bounds->first < 0) return std::nullopt;
        Node repeat;
        repeat.kind = Node::Kind::kRepeat;
        repeat.min = bounds->first;
        repeat.max = bounds->second;
        repeat.parts.push_back(std::move(*part));
        part = std::move(repeat);
      }
      out.parts.push_back(std::move(*part));
    }
    return out;
  }

  // The bounds of a repetition operator at the reading place, or nullopt when
  // there is none; {-1, -1} for one out of range.
  std::optional<std::pair<int, int>> repetition() {
    std::optional<std::pair<int, int>> out;
    if (at('*')) {
      out.emplace(0, -1);
      ++pos_;
    } else if (at('+')) {
      out.emplace(1, -1);
      ++pos_;
    } else if (at('?')) {
      out.emplace(0, 1);
      ++pos_;
    } else if (at('{')) {
      // Not a counted repetition: the brace is a literal.
      size_t end = pos_ + 1;
      auto number = [&]() -> std::optional<int> {
        size_t from = end;
        long value = 0;
        while (end < s_.size() && is_decimal_digit(s_[end]) && value <= kLargestCount)
          value = value * 10 + (s_[end++] - '0');
        if (end == from) return std::nullopt;
        return static_cast<int>(value);
      };
      auto min = number();
      if (!min) return std::nullopt;
      int max = *min;
      if (end < s_.size() && s_[end] == ',') {
        ++end;
        auto upper = number();
        max = upper ? *upper : -1;
      }
      if (end >= s_.size() || s_[end] != '}') return std::nullopt;
      pos_ = end + 1;
      if (*min > kLargestCount || max > kLargestCount || (max >= 0 && max < *min)) return std::pair{-1, -1};
      out.emplace(*min, max);
    }
    if (out && at('?')) ++pos_;
    return out;
  }

  std::optional<Node> atom(Flags& flags, int depth) {
    const char c = s_[pos_];
    if (c == '(') return group(flags, depth);
    if (c == '[') return char_class(flags);
    if (c == '\\') return escape(flags);
    if (c == '*' || c == '+' || c == '?') return std::nullopt;
    if (c == '.') {
      ++pos_;
      return leaf(Node::Kind::kAtom, flagged(".", flags.dot_newline, 's'));
    }
    if (c == '^' || c == '$') {
      ++pos_;
      return leaf(Node::Kind::kAssertion, flagged(std::string(1, c), flags.multi_line, 'm'));
    }
    return literal(flags);
  }

  std::optional<Node> literal(const Flags& flags) {
    const size_t size = utf8::lead_length(static_cast<unsigned char>(s_[pos_]));
    if (size == 0 || pos_ + size > s_.size()) return std::nullopt;
    std::string text(s_.substr(pos_, size));
    if (size == 1 && is_ascii_punctuation(text[0])) text.insert(0, 1, '\\');
    pos_ += size;
    return leaf(Node::Kind::kAtom, flagged(std::move(text), flags.fold, 'i'));
  }

  std::optional<Node> group(Flags& flags, int depth) {
    ++pos_;
    Flags inner = flags;
    if (at('?')) {
      ++pos_;
      if (at(':')) {
        ++pos_;
      } else if (ahead("P<") || (at('<') && !ahead("<=") && !ahead("<!"))) {
        const size_t close = s_.find('>', pos_);
        if (close == std::string_view::npos) return std::nullopt;
        pos_ = close + 1;
      } else {
        bool negated = false;
        while (pos_ < s_.size()) {
          const char f = s_[pos_];
          if (f == '-' && !negated) {
            negated = true;
          } else if (f == 'i') {
            inner.fold = !negated;
          } else if (f == 's') {
            inner.dot_newline = !negated;
          } else if (f == 'm') {
            inner.multi_line = !negated;
          } else if (f != 'U') {
            break;
          }
          ++pos_;
        }
        if (at(')')) {
          ++pos_;
          flags = inner;
          return Node{};
        }
        if (!at(':')) return std::nullopt;
        ++pos_;
      }
    }
    auto inside = choice(inner, depth + 1);
    if (!inside || !at(')')) return std::nullopt;
    ++pos_;
    return inside;
  }

  std::optional<Node> char_class(const Flags& flags) {
    size_t end = pos_ + 1;
    if (end < s_.size() && s_[end] == '^') ++end;
    if (end < s_.size() && s_[end] == ']') ++end;
    while (end < s_.size() && s_[end] != ']') {
      if (s_[end] == '\\') {
        if (end + 1 >= s_.size()) return std::nullopt;
        const char e = s_[end + 1];
        if ((e == 'p' || e == 'P' || e == 'x') && end + 2 < s_.size() && s_[end + 2] == '{') {
          const size_t close = s_.find('}', end + 3);
          if (close == std::string_view::npos) return std::nullopt;
          end = close + 1;
        } else {
          end += 2;
        }
        continue;
      }
      if (s_.substr(end).starts_with("[:")) {
        const size_t close = s_.find(":]", end + 2);
        if (close != std::string_view::npos) {
          end = close + 2;
          continue;
        }
      }
      ++end;
    }
    if (end >= s_.size()) return std::nullopt;
    std::string text(s_.substr(pos_, end + 1 - pos_));
    pos_ = end + 1;
    return leaf(Node::Kind::kAtom, flagged(std::move(text), flags.fold, 'i'));
  }

  std::optional<Node> escape(const Flags& flags) {
    if (pos_ + 1 >= s_.size()) return std::nullopt;
    const char e = s_[pos_ + 1];
    size_t end = pos_ + 2;
    Node::Kind kind = Node::Kind::kAtom;
    bool wrap = false;
    switch (e) {
      case 'b':
      case 'B':
      case 'A':
      case 'z': kind = Node::Kind::kAssertion; break;
      case 'd':
      case 'D':
      case 's':
      case 'S':
      case 'w':
      case 'W':
      case 'a':
      case 'f':
      case 't':
      case 'n':
      case 'r':
      case 'v':
      case 'C': break;
      case 'p':
      case 'P':
      case 'x':
        if (end < s_.size() && s_[end] == '{') {
          const size_t close = s_.find('}', end);
          if (close == std::string_view::npos) return std::nullopt;
          end = close + 1;
        } else {
          end += e == 'x' ? 2 : 1;
          if (end > s_.size()) return std::nullopt;
        }
        break;
      default:
        if (e >= '0' && e <= '7') {
          // An octal code of up to three digits; kept apart from a digit after it.
          while (end < s_.size() && end < pos_ + 4 && s_[end] >= '0' && s_[end] <= '7') ++end;
          wrap = true;
          break;
        }
        if (!is_ascii_punctuation(e)) return std::nullopt;
    }
    std::string text(s_.substr(pos_, end - pos_));
    pos_ = end;
    if (wrap) text = "(?:" + text + ")";
    if (kind == Node::Kind::kAssertion) return leaf(kind, std::move(text));
    return leaf(kind, flagged(std::move(text), flags.fold, 'i'));
  }

  std::string_view s_;
  size_t pos_ = 0;
};

std::string bounds(int min, int max) {
  return max < 0 ? fmt::format("{{{},}}", min) : fmt::format("{{{},{}}}", min, max);
}

// The pattern of the texts `node` matches in full.
std::string whole(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kEmpty: return "";
    case Node::Kind::kAtom:
    case Node::Kind::kAssertion: return node.text;
    case Node::Kind::kSequence: {
      std::string out;
      for (const auto& part : node.parts) out += whole(part);
      return out;
    }
    case Node::Kind::kChoice: {
      std::string out = "(?:";
      for (size_t i = 0; i < node.parts.size(); ++i) out += (i ? "|" : "") + whole(node.parts[i]);
      return out + ")";
    }
    case Node::Kind::kRepeat: return "(?:" + whole(node.parts.front()) + ")" + bounds(node.min, node.max);
  }
  return "";
}

std::optional<std::string> either(std::optional<std::string> a, std::optional<std::string> b) {
  if (!a) return b;
  if (!b) return a;
  return "(?:" + *a + "|" + *b + ")";
}

// The pattern of the texts that a way through `node` consumes before it stops
// short of one of its atoms or assertions; nullopt when there is none (a node
// that holds neither).
std::optional<std::string> growing(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kEmpty: return std::nullopt;
    case Node::Kind::kAtom:
    case Node::Kind::kAssertion: return "";
    case Node::Kind::kSequence: {
      // Stops short inside a part, after all the parts before it.
      std::optional<std::string> out;
      for (size_t i = node.parts.size(); i-- > 0;) {
        std::optional<std::string> later;
        if (out) later = whole(node.parts[i]) + *out;
        out = either(growing(node.parts[i]), std::move(later));
      }
      return out;
    }
    case Node::Kind::kChoice: {
      std::optional<std::string> out;
      for (const auto& part : node.parts) out = either(std::move(out), growing(part));
      return out;
    }
    case Node::Kind::kRepeat: {
      // Stops short inside one of the repetitions, after fewer than the most.
      const Node& part = node.parts.front();
      auto inside = growing(part);
      if (node.max == 0 || !inside) return std::nullopt;
      if (node.max == 1) return inside;
      return "(?:" + whole(part) + ")" + bounds(0, node.max < 0 ? -1 : node.max - 1) + "(?:" + *inside + ")";
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> growing_pattern(std::string_view pattern) {
  auto node = PatternReader(pattern).pattern();
  if (!node) return std::nullopt;
  // A pattern without atoms or assertions never waits for more.
  return growing(*node).value_or(R"([^\x00-\x{10FFFF}])");
}

}  // namespace uruz
