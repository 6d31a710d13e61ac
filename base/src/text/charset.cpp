/*
 * Turns bytes in a declared or detected charset into UTF-8. A label is first resolved to a kind:
 * UTF-8, UTF-16 and windows-1252 are decoded without iconv, and other names go to it. For a
 * fetched body the content type is asked first, then a byte-order mark, then, for HTML, the page's
 * meta tags; the first that names a known charset decides. When none does, the body is read as
 * UTF-8. An unknown label is no error to the caller, only a reason to go on to the next source.
 */
#include "text/charset.hpp"

#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "text/ascii_case.hpp"
#include "text/ascii_space.hpp"
#include "utf8_text.hpp"

namespace uruz::text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
// How much of a page the <meta> prescan reads.
constexpr size_t kPrescanBytes = 1024;

// The sizes are compared first because this form of std::equal reads as many bytes of `b` as `a`
// has, and would run past the end of a shorter `b`.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A charset name as registries write them. Anything else (a "/" that would pass
// conversion flags to iconv_open, say) is not looked up.
bool is_charset_name(std::string_view name) {
  // all_of holds for an empty range, so an empty name has to be refused separately.
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == ':' || c == '+';
  });
}

// Owns one iconv descriptor that converts to UTF-8; a copy would close it twice. Check ok() before
// convert(), which uses the descriptor as it is.
class Converter {
 public:
  explicit Converter(const std::string& charset) : cd_(iconv_open("UTF-8", charset.c_str())) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts through a fixed buffer. Each iconv call moves `in` and `in_left` past what it
  // consumed, so a full buffer (E2BIG) only means another pass with the buffer empty again.
  std::string convert(std::string_view body) {
    std::string out;
    out.reserve(body.size() + body.size() / 2);
    char buffer[4096];
    // iconv's input pointer is not const-qualified; it never writes through it.
    char* in = const_cast<char*>(body.data());
    size_t in_left = body.size();
    while (in_left > 0) {
      char* next = buffer;
      size_t room = sizeof buffer;
      const size_t done = iconv(cd_, &in, &in_left, &next, &room);
      // Appended before the result is looked at: on an error iconv has still written what it
      // converted ahead of the bad sequence.
      out.append(buffer, static_cast<size_t>(next - buffer));
      if (done != static_cast<size_t>(-1)) break;
      if (errno == E2BIG) continue;
      out.append(kReplacement);
      if (errno == EINVAL) break;  // a sequence cut off by the end of the body
      // EILSEQ: skip the byte that does not decode and start afresh after it.
      ++in;
      --in_left;
      // In a stateful charset this also drops the shift in force, so what follows is read from the
      // initial state.
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
    // Whatever a stateful charset still holds back.
    char* next = buffer;
    size_t room = sizeof buffer;
    if (iconv(cd_, nullptr, nullptr, &next, &room) != static_cast<size_t>(-1))
      out.append(buffer, static_cast<size_t>(next - buffer));
    return out;
  }

 private:
  iconv_t cd_;
};

enum class Kind { Utf8, Utf16Le, Utf16Be, Windows1252, Other };

struct Charset {
  Kind kind;
  std::string name;  // for Other: the name the C library knows it by
};

// The charset a label names, as browsers read labels; other names as the C
// library knows them. nullopt: nobody knows it.
std::optional<Charset> charset_named(std::string_view label) {
  // Trimmed and lower-cased, since the lists below hold lower-case names and are compared exactly.
  const std::string name = ascii_lower(trim_ascii_space(label));
  if (one_of(name, {"utf-8", "utf8", "unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "x-unicode20utf8"}))
    return Charset{Kind::Utf8, {}};
  // Plain "utf-16" means little-endian here; a byte-order mark in the body can still reverse that
  // in decode().
  if (one_of(name, {"utf-16", "utf-16le", "ucs-2", "unicode", "unicodefeff", "csunicode", "iso-10646-ucs-2"}))
    return Charset{Kind::Utf16Le, {}};
  if (one_of(name, {"utf-16be", "unicodefffe"})) return Charset{Kind::Utf16Be, {}};
  // Latin-1 and ASCII labels are read as windows-1252 too: their byte 0x80 gives U+20AC, not a
  // control character.
  if (one_of(name, {"windows-1252", "x-cp1252", "cp1252", "iso-8859-1", "iso8859-1", "iso88591", "iso_8859-1",
                    "iso_8859-1:1987", "iso-ir-100", "latin1", "l1", "csisolatin1", "ibm819", "cp819", "us-ascii",
                    "ascii", "ansi_x3.4-1968"}))
    return Charset{Kind::Windows1252, {}};
  if (!is_charset_name(name)) return std::nullopt;
  // Opened only to learn whether iconv knows the name, and closed again at once; decode() opens
  // its own.
  if (!Converter(name).ok()) return std::nullopt;
  return Charset{Kind::Other, name};
}

// The code points of windows-1252's bytes 0x80-0x9F; the five it leaves
// undefined stand for the control characters of the same number.
constexpr std::array<char16_t, 32> kWindows1252High{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

std::string decode_windows_1252(std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / 4);
  for (char c : body) {
    const auto byte = static_cast<uint8_t>(c);
    if (byte < 0x80) {
      out += c;
    } else if (byte < 0xA0) {
      // Byte 0x93, for example, is entry 19 of the table, U+201C.
      utf8::append_code_point(out, kWindows1252High[byte - 0x80]);
    } else {
      // From 0xA0 up the byte is its own code point: 0xE9 is U+00E9.
      utf8::append_code_point(out, byte);
    }
  }
  return out;
}

// UTF-16 in the given byte order; an unpaired surrogate and an odd last byte
// become U+FFFD.
std::string decode_utf16(std::string_view body, bool little) {
  std::string out;
  out.reserve(body.size() + body.size() / 2);
  // Reads two bytes, so the caller must have checked that `at + 2` is within the body. Bytes 3D D8
  // give 0xD83D in little-endian order.
  auto unit_at = [&](size_t at) -> uint32_t {
    const auto first = static_cast<uint8_t>(body[at]);
    const auto second = static_cast<uint8_t>(body[at + 1]);
    return little ? (uint32_t{second} << 8 | first) : (uint32_t{first} << 8 | second);
  };
  size_t at = 0;
  while (at + 2 <= body.size()) {
    const uint32_t unit = unit_at(at);
    at += 2;
    if (unit < 0xD800 || unit > 0xDFFF) {
      utf8::append_code_point(out, unit);
      continue;
    }
    // Only a high surrogate with a whole unit after it can start a pair.
    if (unit <= 0xDBFF && at + 2 <= body.size()) {
      const uint32_t low = unit_at(at);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        at += 2;
        // Each half carries ten bits: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200, which is
        // U+1F600.
        utf8::append_code_point(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        continue;
      }
    }
    // Only the lone surrogate has been consumed. A unit after it that did not complete the pair is
    // read again on the next pass, so an ordinary letter there is kept.
    out.append(kReplacement);
  }
  if (at != body.size()) out.append(kReplacement);
  return out;
}

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeMark = "\xFF\xFE";
constexpr std::string_view kUtf16BeMark = "\xFE\xFF";

// The UTF charset a byte-order mark at the start of `body` names.
std::optional<Kind> marked(std::string_view body) {
  if (body.starts_with(kUtf8Mark)) return Kind::Utf8;
  if (body.starts_with(kUtf16LeMark)) return Kind::Utf16Le;
  if (body.starts_with(kUtf16BeMark)) return Kind::Utf16Be;
  return std::nullopt;
}

std::string decode(std::string_view body, const Charset& charset) {
  switch (charset.kind) {
    case Kind::Utf8:
      // Removed so that the mark does not turn up as U+FEFF at the start of the text.
      if (body.starts_with(kUtf8Mark)) body.remove_prefix(kUtf8Mark.size());
      return utf8::to_lossy(body);
    case Kind::Utf16Le:
    case Kind::Utf16Be: {
      bool little = charset.kind == Kind::Utf16Le;
      // The body's own mark beats the label's byte order: a body labelled utf-16be that starts
      // with FF FE is read as little-endian. A UTF-8 mark says nothing about that order and is
      // left in the body.
      if (auto mark = marked(body); mark && *mark != Kind::Utf8) {
        little = *mark == Kind::Utf16Le;
        body.remove_prefix(2);
      }
      return decode_utf16(body, little);
    }
    case Kind::Windows1252: return decode_windows_1252(body);
    case Kind::Other: {
      Converter converter(charset.name);
      if (converter.ok()) return converter.convert(body);
      // The name opened when it was looked up, but opening it again can still fail, for want of
      // resources for instance.
      return utf8::to_lossy(body);
    }
  }
  return utf8::to_lossy(body);
}

bool is_html_type(std::string_view content_type) {
  // Parameters are cut off first, so "Text/HTML; charset=x" counts. Without a ";" find gives npos
  // and substr takes the whole string.
  return equals_ignoring_case(trim_ascii_space(content_type.substr(0, content_type.find(';'))), "text/html");
}

// --- the <meta> prescan ----------------------------------------------------------
// As browsers read a page's first bytes before they know its charset: comments
// and other markup passed over, attributes of other tags skipped, names and
// values lower-cased.

constexpr bool is_prescan_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

struct Attribute {
  std::string name;
  std::string value;
};

// A cursor, `at_`, over the first bytes of a page: run() finds the tags, meta() judges one, and
// attribute() and value() move through it. It only views the bytes, so they must outlive it.
class Prescan {
 public:
  explicit Prescan(std::string_view bytes) : s_(bytes.substr(0, kPrescanBytes)) {}

  std::optional<std::string> run() {
    while (at_ < s_.size()) {
      if (s_.substr(at_).starts_with("<!--")) {
        // The search starts at the opening's own dashes, so "<!-->" is already a complete comment.
        const size_t end = s_.find("-->", at_ + 2);
        if (end == std::string_view::npos) return std::nullopt;
        at_ = end + 3;
      } else if (tag_at("<meta", 5)) {
        // The space or "/" after the name stays unread; attribute() skips it.
        at_ += 5;
        auto found = meta();
        // Tested before `found` is used: a tag cut off by the end of the bytes does not count,
        // even if its charset had already been read.
        if (out_) return std::nullopt;
        // A label nobody knows is passed over, as the prescan of a browser does.
        if (found && (charset_named(*found) || *found == "x-user-defined")) return found;
      } else if (at_ + 1 < s_.size() && s_[at_] == '<' &&
                 (is_letter(s_[at_ + 1]) || (s_[at_ + 1] == '/' && at_ + 2 < s_.size() && is_letter(s_[at_ + 2])))) {
        while (at_ < s_.size() && !is_prescan_space(s_[at_]) && s_[at_] != '>') ++at_;
        // Read through attribute by attribute, so that a ">" or a meta tag inside a quoted value
        // is not taken for markup.
        while (attribute()) {
        }
        if (out_) return std::nullopt;
      } else if (s_.substr(at_).starts_with("<!") || s_.substr(at_).starts_with("</") ||
                 s_.substr(at_).starts_with("<?")) {
        const size_t end = s_.find('>', at_ + 2);
        if (end == std::string_view::npos) return std::nullopt;
        at_ = end + 1;
      } else {
        ++at_;
      }
    }
    return std::nullopt;
  }

 private:
  static bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

  // "<meta" (any case) followed by white space or "/".
  bool tag_at(std::string_view tag, size_t size) const {
    // The comparison is >= because the byte after the name must exist: it is read next, and it
    // keeps "<metadata" from matching.
    if (at_ + size >= s_.size() || !equals_ignoring_case(s_.substr(at_, size), tag)) return false;
    return is_prescan_space(s_[at_ + size]) || s_[at_ + size] == '/';
  }

  // Collects the whole tag before deciding, since http-equiv may come after content. `need_pragma`
  // is unset while no charset was found, true when it came from content, and false when it came
  // from the charset attribute.
  std::optional<std::string> meta() {
    std::vector<std::string> seen;
    bool got_pragma = false;
    std::optional<bool> need_pragma;
    std::optional<std::string> charset;
    while (auto attr = attribute()) {
      // Of attributes with the same name the first one counts.
      if (std::find(seen.begin(), seen.end(), attr->name) != seen.end()) continue;
      seen.push_back(attr->name);
      if (attr->name == "http-equiv") {
        got_pragma = got_pragma || attr->value == "content-type";
      } else if (attr->name == "content") {
        // Content does not replace a charset already found, while the charset attribute below
        // replaces one that came from content, whichever order they stand in.
        if (!charset) {
          if (auto named = charset_in_content(attr->value)) {
            charset = std::move(named);
            need_pragma = true;
          }
        }
      } else if (attr->name == "charset") {
        charset = attr->value;
        need_pragma = false;
      }
    }
    // So content="text/html; charset=koi8-r" names a charset only if the same tag has
    // http-equiv="content-type".
    if (!need_pragma || (*need_pragma && !got_pragma) || !charset) return std::nullopt;
    return charset;
  }

  // Running out of the bytes read ends the prescan without a charset.
  std::nullopt_t out() {
    out_ = true;
    return std::nullopt;
  }

  // The next attribute of the tag being read; nullopt at its end (or the end of
  // the bytes read, with `out_` set).
  std::optional<Attribute> attribute() {
    while (at_ < s_.size() && (is_prescan_space(s_[at_]) || s_[at_] == '/')) ++at_;
    if (at_ >= s_.size()) return out();
    if (s_[at_] == '>') return std::nullopt;
    Attribute attr;
    while (true) {
      if (at_ >= s_.size()) return out();
      const char c = s_[at_];
      // A "=" in first place is part of the name, so the name is not empty when a value follows.
      if (c == '=' && !attr.name.empty()) {
        ++at_;
        return value(std::move(attr));
      }
      if (is_prescan_space(c)) break;
      // The byte stays unread: the next call skips a "/" or ends the tag at a ">". The attribute
      // has an empty value.
      if (c == '/' || c == '>') return attr;
      attr.name += ascii_lower(c);
      ++at_;
    }
    while (at_ < s_.size() && is_prescan_space(s_[at_])) ++at_;
    if (at_ >= s_.size()) return out();
    // After white space, anything but "=" belongs to what comes next, so it is left for the
    // following call.
    if (s_[at_] != '=') return attr;
    ++at_;
    return value(std::move(attr));
  }

  // Expects `at_` just past the "=". Values are lower-cased, which is what lets meta() and
  // charset_in_content() compare them with lower-case words.
  std::optional<Attribute> value(Attribute attr) {
    while (at_ < s_.size() && is_prescan_space(s_[at_])) ++at_;
    if (at_ >= s_.size()) return out();
    const char c = s_[at_];
    if (c == '"' || c == '\'') {
      const size_t close = s_.find(c, at_ + 1);
      if (close == std::string_view::npos) return out();
      attr.value = ascii_lower(s_.substr(at_ + 1, close - at_ - 1));
      at_ = close + 1;
      return attr;
    }
    // Nothing stands after the "=": the value is empty, and the ">" is left to end the tag.
    if (c == '>') return attr;
    while (at_ < s_.size() && !is_prescan_space(s_[at_]) && s_[at_] != '>') attr.value += ascii_lower(s_[at_++]);
    // An unquoted value that reaches the end of the bytes may be cut short, so it is dropped.
    if (at_ >= s_.size()) return out();
    return attr;
  }

  // The charset a content attribute's "charset=..." names.
  static std::optional<std::string> charset_in_content(std::string_view content) {
    size_t at = 0;
    while (true) {
      const size_t found = content.find("charset", at);
      if (found == std::string_view::npos) return std::nullopt;
      at = found + 7;
      while (at < content.size() && is_prescan_space(content[at])) ++at;
      // The word stood without a "=", so the search goes on behind it: "charset; charset=koi8-r"
      // gives koi8-r.
      if (at >= content.size() || content[at] != '=') continue;
      ++at;
      while (at < content.size() && is_prescan_space(content[at])) ++at;
      if (at >= content.size()) return std::nullopt;
      if (content[at] == '"' || content[at] == '\'') {
        const size_t close = content.find(content[at], at + 1);
        if (close == std::string_view::npos) return std::nullopt;
        return std::string(content.substr(at + 1, close - at - 1));
      }
      size_t end = at;
      while (end < content.size() && !is_prescan_space(content[end]) && content[end] != ';') ++end;
      return std::string(content.substr(at, end - at));
    }
  }

  std::string_view s_;
  size_t at_ = 0;
  // Tells the two meanings of attribute()'s nullopt apart: set when the bytes ran out, clear when
  // the tag ended. It is not reset, as run() stops once it is set.
  bool out_ = false;
};

}  // namespace

std::optional<std::string> charset_of(std::string_view content_type) {
  size_t at = content_type.find(';');
  while (at != std::string_view::npos) {
    std::string_view rest = content_type.substr(at + 1);
    const size_t end = rest.find(';');
    std::string_view param = trim_ascii_space(rest.substr(0, end));
    // Moved on before the `continue`s below, or they would loop on one parameter. `end` counts
    // from `at + 1`: in "a;b;c", `at` goes from 1 to 1 + 1 + 1 = 3, the second ";".
    at = end == std::string_view::npos ? end : at + 1 + end;
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (!equals_ignoring_case(trim_ascii_space(param.substr(0, eq)), "charset")) continue;
    std::string_view value = trim_ascii_space(param.substr(eq + 1));
    // The size test keeps a single quote mark from counting as both ends of a pair.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // An empty charset ends the search; later parameters are not looked at.
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> meta_charset(std::string_view html) { return Prescan(html).run(); }

// Goes by the label alone: without a known one, neither a byte-order mark nor a meta tag is looked
// for.
std::string decode_to_utf8(std::string_view body, const std::optional<std::string>& label) {
  if (!label) return utf8::to_lossy(body);
  auto charset = charset_named(*label);
  if (!charset) return utf8::to_lossy(body);
  return decode(body, *charset);
}

std::string decode_fetched_body(std::string_view body, std::string_view content_type) {
  if (auto label = charset_of(content_type)) {
    // A known label here outranks the body's mark and its meta tags; an unknown one falls through
    // to them.
    if (auto charset = charset_named(*label)) return decode(body, *charset);
  }
  // The mark is still in the body; decode() finds it again and removes it.
  if (auto mark = marked(body)) return decode(body, Charset{*mark, {}});
  if (is_html_type(content_type)) {
    if (auto label = meta_charset(body)) {
      if (auto charset = charset_named(*label)) {
        // A page whose <meta> can be read byte by byte as ASCII is no UTF-16.
        if (charset->kind == Kind::Utf16Le || charset->kind == Kind::Utf16Be) charset = Charset{Kind::Utf8, {}};
        return decode(body, *charset);
      }
      // The prescan returns this label even if charset_named() does not know it; such a page is
      // read as windows-1252.
      if (*label == "x-user-defined") return decode_windows_1252(body);
    }
  }
  return utf8::to_lossy(body);
}

}  // namespace uruz::text
