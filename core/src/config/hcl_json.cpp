/*
 * Converts a parsed HCL tree into one JSON value. `hcl_to_json` parses the text and walks the
 * document body; the body walk calls itself for nested blocks and hands each attribute's value to
 * the expression walk, which recurses into tuples and objects. The source text travels along the
 * whole way, because an expression that is not evaluated is returned as the slice of source its
 * span covers.
 */
#include "config/hcl_json.hpp"

#include <locale.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cwctype>
#include <limits>

#include "config/hcl_parser.hpp"
#include "log.hpp"
#include "utf8_text.hpp"

namespace uruz::hcl {

namespace {

// Upper-case forms longer than one character, which towupper cannot give.
struct SpecialUpper {
  char32_t from;
  const char* to;
};
constexpr SpecialUpper kSpecialUpper[] = {
    {U'\u00DF', "SS"},
    {U'\u0149', "\u02BCN"},
    {U'\u01F0', "J\u030C"},
    {U'\u0390', "\u0399\u0308\u0301"},
    {U'\u03B0', "\u03A5\u0308\u0301"},
    {U'\u0587', "\u0535\u0552"},
    {U'\u1E96', "H\u0331"},
    {U'\u1E97', "T\u0308"},
    {U'\u1E98', "W\u030A"},
    {U'\u1E99', "Y\u030A"},
    {U'\u1E9A', "A\u02BE"},
    {U'\uFB00', "FF"},
    {U'\uFB01', "FI"},
    {U'\uFB02', "FL"},
    {U'\uFB03', "FFI"},
    {U'\uFB04', "FFL"},
    {U'\uFB05', "ST"},
    {U'\uFB06', "ST"},
    {U'\uFB13', "\u0544\u0546"},
    {U'\uFB14', "\u0544\u0535"},
    {U'\uFB15', "\u0544\u053B"},
    {U'\uFB16', "\u054E\u0546"},
    {U'\uFB17', "\u0544\u053D"},
};

// Made once and kept for the life of the process. Null when the system has no such locale, in
// which case non-ASCII letters outside the table stay as they are.
locale_t utf8_locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

void append_upper(std::string& out, char32_t cp) {
  for (const auto& special : kSpecialUpper)
    if (special.from == cp) {
      out += special.to;
      return;
    }
  char32_t upper = cp;
  if (cp < 0x80) {
    if (cp >= 'a' && cp <= 'z') upper = cp - 'a' + 'A';
  } else if (locale_t loc = utf8_locale()) {
    upper = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), loc));
  }
  utf8::append_code_point(out, upper);
}

// An integer that fits int64 stays an integer. One beyond it, such as 9223372036854775808, becomes
// a double, and so does a literal with a point or exponent: `1e3` gives 1000.0. `1e999` overflows
// to infinity, which JSON cannot hold, and gives null.
Json number_to_json(const std::string& text) {
  const bool integral = text.find_first_of(".eE") == std::string::npos;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (integral) {
    int64_t value = 0;
    auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec == std::errc() && ptr == last) return value;
    if (text.front() != '-') {
      uint64_t big = 0;
      auto [uptr, uec] = std::from_chars(first, last, big);
      if (uec == std::errc() && uptr == last) return static_cast<double>(big);
    }
  }
  double value = std::strtod(text.c_str(), nullptr);
  if (!std::isfinite(value)) return nullptr;
  return value;
}

bool collected(std::string_view identifier) {
  return identifier == "providers" || identifier == "models" || identifier == "mcp_servers";
}

}  // namespace

// Leading, trailing and doubled underscores vanish too: `_a__b_` gives `AB`.
std::string snake_to_camel(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool upper_next = false;
  size_t i = 0;
  while (i < name.size()) {
    if (name[i] == '_') {
      upper_next = true;
      ++i;
      continue;
    }
    const size_t start = i;
    const char32_t cp = utf8::next_code_point(name, i);
    if (upper_next) {
      append_upper(out, cp);
      upper_next = false;
    } else {
      out.append(name.substr(start, i - start));
    }
  }
  return out;
}

// Both ends are clamped to the source, so a span outside it gives shorter or empty text instead of
// an exception from `substr`.
std::string render_expr(const Expr& expr, std::string_view source) {
  const size_t begin = std::min(expr.span.begin, source.size());
  const size_t end = std::min(std::max(expr.span.end, begin), source.size());
  return std::string(source.substr(begin, end - begin));
}

// Attributes go in before blocks, so a block that is not collected replaces an attribute with the
// same key, and of two such blocks with one name the last stays.
Json hcl_body_to_json_inner(const Body& body, std::string_view source, bool verbatim) {
  Json out = Json::object();
  for (const auto& attribute : body.attributes) {
    std::string key = verbatim ? attribute.name : snake_to_camel(attribute.name);
    out[key] = hcl_expr_to_json(*attribute.value, source);
  }
  for (const auto& block : body.blocks) {
    std::string key = verbatim ? block.identifier : snake_to_camel(block.identifier);
    // Covers just the names directly inside the block: the contents of a further block nested in
    // `env` are turned into camelCase again.
    const bool inner_verbatim = block.identifier == "env" || block.identifier == "headers";
    Json value = hcl_body_to_json_inner(block.body, source, inner_verbatim);
    if (!collected(block.identifier)) {
      out[key] = std::move(value);
      continue;
    }
    auto it = out.find(key);
    if (it == out.end()) {
      out[key] = Json::array({std::move(value)});
    } else if (it->is_array()) {
      // Joins the list begun by an earlier block or by a list attribute of the same name.
      it->push_back(std::move(value));
    }
    // A non-list attribute of the same name keeps its value; the block is dropped.
  }
  return out;
}

Json hcl_expr_to_json(const Expr& expr, std::string_view source) {
  switch (expr.kind) {
    case Expr::Kind::Null: return nullptr;
    case Expr::Kind::Bool: return expr.boolean;
    case Expr::Kind::Number: return number_to_json(expr.text);
    case Expr::Kind::String:
    case Expr::Kind::Template: return expr.text;
    case Expr::Kind::Tuple: {
      Json out = Json::array();
      for (const auto& item : expr.children) out.push_back(hcl_expr_to_json(*item, source));
      return out;
    }
    case Expr::Kind::Object: {
      Json out = Json::object();
      for (const auto& item : expr.items) {
        // Object keys are not turned into camelCase. A bare word or quoted string gives its text;
        // another key, such as `(a)`, gives its source text.
        const Expr& key = *item.key;
        std::string name =
            key.kind == Expr::Kind::Variable || key.kind == Expr::Kind::String ? key.text : render_expr(key, source);
        out[name] = hcl_expr_to_json(*item.value, source);
      }
      return out;
    }
    case Expr::Kind::FuncCall: return eval_func_call(expr, source);
    // Arithmetic, conditionals, references and the like are not computed: `1 + 2` becomes the
    // string "1 + 2".
    default: return render_expr(expr, source);
  }
}

Json eval_func_call(const Expr& call, std::string_view source) {
  if (call.text != "env") {
    log::warn("Unsupported HCL function: {}()", call.text);
    return call.text + "()";
  }
  if (call.children.empty()) {
    log::warn("env() called with no arguments");
    return nullptr;
  }
  // Just the first argument is looked at. A template is refused as well, since its text has not
  // been interpolated.
  const Expr& argument = *call.children.front();
  if (argument.kind != Expr::Kind::String) {
    log::warn("env() expects a string argument, got: {}", render_expr(argument, source));
    return nullptr;
  }
  const std::string& name = argument.text;
  // A name holding NUL or '=' cannot name a variable.
  const char* value = name.find_first_of(std::string_view("\0=", 2)) == std::string::npos && !name.empty()
                          ? std::getenv(name.c_str())
                          : nullptr;
  // A variable set to empty text gives an empty string, not null; a value that is not valid UTF-8
  // is treated like an unset one.
  if (value != nullptr && utf8::is_valid(value)) return std::string(value);
  log::debug("env(\"{}\") is not set, returning null", name);
  return nullptr;
}

Json hcl_to_json(std::string text) {
  // Spans are offsets into `doc.source`, so `doc` has to live until the conversion is done.
  Document doc = parse(std::move(text));
  return hcl_body_to_json_inner(doc.body, doc.source, false);
}

}  // namespace uruz::hcl
