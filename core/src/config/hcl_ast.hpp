// The syntax tree of an HCL document in native syntax, as the HCL parser builds it.
// Every expression knows the byte range of its source text, so the converter can
// render any expression it does not evaluate as the text it was written as. Plain
// values; any thread may read a tree.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace uruz::hcl {

// Byte offsets [begin, end) into the parsed text.
struct Span {
  size_t begin = 0;
  size_t end = 0;
};

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct ObjectItem {
  ExprPtr key;
  ExprPtr value;
};

struct Expr {
  enum class Kind {
    Null,
    Bool,
    Number,       // `text`: the literal as written, a leading '-' when negated
    String,       // a quoted string without interpolation; `text`: its decoded value
    Template,     // a quoted template or a heredoc; `text`: the template text
    Tuple,        // `children`: the items
    Object,       // `items`
    FuncCall,     // `text`: the bare name; `children`: the arguments
    Variable,     // `text`: the name
    Traversal,    // attribute access, index or splat; `children[0]`: the source
    Parens,       // `children[0]`
    Conditional,  // `children`: condition, then, else
    Unary,        // `children[0]`
    Binary,       // `children`: left, right
    For,          // a tuple or object `for` expression
  };

  Kind kind = Kind::Null;
  Span span;
  bool boolean = false;
  std::string text;
  std::vector<ExprPtr> children;
  std::vector<ObjectItem> items;
};

struct Block;

struct Attribute {
  std::string name;
  ExprPtr value;
};

// Attributes and blocks each in source order.
struct Body {
  std::vector<Attribute> attributes;
  std::vector<Block> blocks;
};

struct Block {
  std::string identifier;
  std::vector<std::string> labels;
  Body body;
};

// A parsed document: its body and the text the spans point into.
struct Document {
  std::string source;
  Body body;
};

}  // namespace uruz::hcl
