/*
 * Reads an e-mail message into a document with at most a header block and a body block. Parsing is
 * recursive: a part's headers are cut from its body at a blank line, a boundary in its content
 * type splits the body into sub-parts, and a part without a boundary has its body decoded. A
 * depth-first search then picks the first sub-part with visible text. One budget runs through
 * parsing and HTML conversion. Splitting rewrites the message buffer in place, so the order in
 * which spans are shortened and read matters.
 */
#include "default_parser/email_reader.hpp"

#include <array>
#include <optional>

#include <boost/beast/core/detail/base64.hpp>
#include <fmt/format.h>

#include "default_parser/html_text.hpp"
#include "default_parser/parse_budget.hpp"
#include "default_parser/text_blocks.hpp"
#include "document_parser/document_parser.hpp"
#include "text/ascii_case.hpp"
#include "text/unicode_space.hpp"
#include "utf8_text.hpp"

namespace uruz {
namespace {

// The message itself is at depth 0. A multipart part at depth 64 keeps its headers but gets
// neither sub-parts nor a body.
constexpr size_t kMaxPartDepth = 64;

using text::ascii_lower;

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string trimmed(std::string_view s) { return std::string(text::trim_space(s)); }

std::string crlf_to_lf(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A carriage return not directly before a line feed is kept, so "\r\r\n" becomes "\r\n".
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

// Drops in place every carriage return that stands before a line feed; the new
// length.
size_t crlf_to_lf_in_place(char* text, size_t size) {
  // `out` never passes `i`, so no byte is overwritten before it is read. Bytes beyond the returned
  // length are leftovers.
  size_t out = 0;
  for (size_t i = 0; i < size; ++i) {
    if (text[i] == '\r' && i + 1 < size && text[i + 1] == '\n') continue;
    text[out++] = text[i];
  }
  return out;
}

// Calls `line(begin, end)` for each line of `s` (split at line feeds, no empty
// line after a final one) until it returns false.
template <class F>
void for_each_line(std::string_view s, F&& line) {
  size_t start = 0;
  // "a\n\nb" gives the spans (0,1), (2,2) and (3,4): an inner empty line is reported, with `begin`
  // equal to `end`.
  while (start < s.size()) {
    size_t end = s.find('\n', start);
    if (end == std::string_view::npos) end = s.size();
    if (!line(start, end)) return;
    start = end + 1;
  }
}

void store_header(EmailPart& part, std::string name, std::string_view value) {
  // A repeated header replaces the earlier one in its place, spelling included: "Subject: a"
  // followed by "SUBJECT: b" leaves one entry, "SUBJECT" with "b".
  for (auto& [have, old] : part.headers) {
    if (!ascii_equal_ignoring_case(have, name)) continue;
    have = std::move(name);
    old = trimmed(value);
    return;
  }
  part.headers.emplace_back(std::move(name), trimmed(value));
}

void read_headers(EmailPart& part, std::string_view section, ParseBudget& budget) {
  std::optional<std::pair<std::string, std::string>> current;
  // The whole section is charged before any header is copied out of it.
  budget.add_text(section.size());
  for_each_line(section, [&](size_t begin, size_t end) {
    std::string_view line = section.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line that starts with a space or tab continues the header above and is joined to it by one
    // space, so "Subject: Hello" followed by "\tworld" gives "Hello world". With no header open,
    // the line is dropped.
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      if (current) {
        if (!current->second.empty()) current->second += ' ';
        current->second += text::trim_space(line);
      }
      return true;
    }
    // A header is complete only once a line that does not continue it appears, so storing lags one
    // header behind.
    if (current) store_header(part, std::move(current->first), current->second);
    current.reset();
    size_t colon = line.find(':');
    if (colon != std::string_view::npos)
      current.emplace(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
    return true;
  });
  // The last header has no following line to complete it.
  if (current) store_header(part, std::move(current->first), current->second);
}

std::optional<std::string> boundary_of(std::string_view content_type) {
  // Starts at the first semicolon, which skips the media type: `multipart/mixed; charset=x;
  // boundary="b1"` gives b1.
  size_t start = content_type.find(';');
  while (start != std::string_view::npos) {
    size_t end = content_type.find(';', start + 1);
    auto piece = content_type.substr(start + 1, end == std::string_view::npos ? end : end - start - 1);
    // Must come before the `continue` below, or the loop would read the same piece forever.
    start = end;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    if (!ascii_equal_ignoring_case(text::trim_space(piece.substr(0, eq)), "boundary")) continue;
    auto value = text::trim_space(piece.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    return std::string(value);
  }
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string decode_quoted_printable(std::string_view body) {
  std::string bytes;
  bytes.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    // For a "=" at the very end, `substr` starts exactly at the size and gives an empty view
    // rather than throwing, so the "=" falls through to the last branch.
    if (body[i] != '=') {
      bytes += body[i];
    } else if (body.substr(i + 1, 1) == "\n") {
      i += 1;
    } else if (body.substr(i + 1, 2) == "\r\n") {
      i += 2;
    } else if (i + 2 < body.size() && hex_value(body[i + 1]) >= 0 && hex_value(body[i + 2]) >= 0) {
      // "=C3" becomes 12 * 16 + 3, the byte 195.
      bytes += static_cast<char>(hex_value(body[i + 1]) * 16 + hex_value(body[i + 2]));
      i += 2;
    } else {
      // Keeps a malformed escape as written: after this "=", the characters that follow are copied
      // as ordinary text, so "=ZZ" survives.
      bytes += '=';
    }
  }
  // Converted only after all escapes are joined, because one character may span several: "=C3=A9"
  // is a single letter.
  return trimmed(utf8::to_lossy(bytes));
}

// Standard base64 with padding, strictly: whole quanta, padding only at the end,
// no stray bits.
std::optional<std::string> decode_base64(std::string_view text) {
  namespace b64 = boost::beast::detail::base64;
  if (text.size() % 4 != 0) return std::nullopt;
  // Stops at two, so a third "=" stays in `digits` and fails the alphabet check.
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  auto digits = text.substr(0, text.size() - pad);
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (digits.find_first_not_of(kAlphabet) != std::string_view::npos) return std::nullopt;
  if (pad > 0) {
    // `digits` is not empty here: the length is a multiple of 4 and at most two characters are
    // padding. One "=" leaves two unused bits in the last digit, two leave four. "QQ==" passes
    // since Q is 16, with its low four bits zero; "QR==" fails since R is 17.
    auto last = kAlphabet.find(digits.back());
    if ((pad == 1 && (last & 0x3) != 0) || (pad == 2 && (last & 0xF) != 0)) return std::nullopt;
  }
  // The size is an upper bound, cut below to the bytes written: "QQ==" gets room for three and
  // yields one.
  std::string out(b64::decoded_size(text.size()), '\0');
  out.resize(b64::decode(out.data(), text.data(), text.size()).first);
  return out;
}

std::string decode_body(std::string_view body, std::string_view encoding) {
  if (ascii_equal_ignoring_case(encoding, "quoted-printable")) return decode_quoted_printable(body);
  if (ascii_equal_ignoring_case(encoding, "base64")) {
    std::string joined;
    joined.reserve(body.size());
    // Base64 bodies are wrapped over several lines, and the strict decoder would reject the line
    // feeds.
    for (char c : body)
      if (c != '\n') joined += c;
    auto decoded = decode_base64(joined);
    if (decoded && utf8::is_valid(*decoded)) return trimmed(*decoded);
  }
  // Serves other and missing encodings, and also base64 that does not decode or does not give
  // UTF-8, which stays as its encoded text.
  return trimmed(body);
}

// Every part is read in place in the one copy of the message: a part's text is
// the span of its lines there, and a multipart body is made plain (its carriage
// returns before line feeds dropped) where it stands, which its sub-parts alone
// read after. So a nest of parts holds no copies of what it nests.
EmailPart parse_part(char* text, size_t size, size_t depth, ParseBudget& budget);

std::vector<EmailPart> split_parts(char* body, size_t size, const std::string& boundary, size_t depth,
                                   ParseBudget& budget) {
  const std::string delimiter = "--" + boundary;
  const std::string closing = delimiter + "--";
  // Delimiters are compared with whole lines, so carriage returns must go first, and before `text`
  // is taken over the shortened span.
  size = crlf_to_lf_in_place(body, size);
  const std::string_view text(body, size);
  std::vector<EmailPart> parts;
  bool collecting = false;
  size_t first = 0;  // where the part being collected starts
  size_t last = 0;   // where its last line ends
  size_t lines = 0;
  auto store = [&] {
    // Two delimiters with no line between them make no part.
    if (!collecting || lines == 0) return;
    // A nested multipart may rewrite this span, but the line walk has already passed it, and
    // shortening stays inside it, so the positions of later lines do not move.
    parts.push_back(parse_part(body + first, last - first, depth + 1, budget));
  };
  for_each_line(text, [&](size_t begin, size_t end) {
    const std::string_view line = text.substr(begin, end - begin);
    if (line == closing) {
      store();
      collecting = false;
      // Ends the walk, so text after the closing delimiter is ignored.
      return false;
    }
    if (line == delimiter) {
      store();
      collecting = true;
      lines = 0;
      first = end + 1;
      last = first;
    } else if (collecting) {
      // The span runs from the first line to the end of the last, without its line feed: in
      // "--b\nHi\n--b--" it is 4 to 6, just "Hi".
      if (lines++ == 0) first = begin;
      last = end;
    }
    return true;
  });
  // A last part that never closed is dropped.
  return parts;
}

EmailPart parse_part(char* text, size_t size, size_t depth, ParseBudget& budget) {
  budget.hold_nodes(1);
  const std::string_view all(text, size);
  std::string_view section;
  size_t body = 0;
  // The whole text is searched for the CRLF form before the LF form is tried. Sub-parts have lost
  // their carriage returns before line feeds and so use the second. With neither present, there
  // are no headers and everything is body.
  if (size_t cut = all.find("\r\n\r\n"); cut != std::string_view::npos) {
    section = all.substr(0, cut);
    body = cut + 4;
  } else if (cut = all.find("\n\n"); cut != std::string_view::npos) {
    section = all.substr(0, cut);
    body = cut + 2;
  }
  EmailPart part;
  read_headers(part, section, budget);
  // Points into `part.headers`, as `encoding` does, so the headers must not change while either is
  // in use.
  const std::string* type = part.header("Content-Type");
  part.content_type = type ? *type : "text/plain; charset=utf-8";
  const std::string* encoding = part.header("Content-Transfer-Encoding");
  // The boundary parameter alone makes a part multipart; the media type is not looked at.
  if (auto boundary = boundary_of(part.content_type)) {
    // Each level is read by a call of its own: deeper parts are not read, so a
    // crafted message can exhaust neither the stack nor the time.
    if (depth < kMaxPartDepth) part.parts = split_parts(text + body, size - body, *boundary, depth, budget);
  } else {
    part.body = decode_body(crlf_to_lf(all.substr(body)), encoding ? *encoding : std::string());
    budget.add_text(part.body.size());
  }
  return part;
}

}  // namespace

const std::string* EmailPart::header(std::string_view name) const {
  for (const auto& [have, value] : headers)
    if (ascii_equal_ignoring_case(have, name)) return &value;
  return nullptr;
}

// Takes the text by value because parsing may write into it. The returned part owns its strings,
// so the buffer can go when the call ends.
EmailPart parse_email_part(std::string text, ParseBudget& budget) {
  return parse_part(text.data(), text.size(), 0, budget);
}

EmailPart parse_email_part(std::string_view text) {
  ParseBudget budget;
  return parse_email_part(std::string(text), budget);
}

std::string collect_best_mail_body(const EmailPart& part, ParseBudget& budget) {
  // Sub-parts are tried in message order, so of a plain and an HTML alternative the one listed
  // first wins, unless it is blank.
  for (const auto& sub : part.parts) {
    std::string text = collect_best_mail_body(sub, budget);
    if (!text::trim_space(text).empty()) return text;
  }
  std::string type;
  for (char c : part.content_type) type += ascii_lower(c);
  if (type.empty()) return trimmed(part.body);
  // Must precede the "text/" test, which HTML would also match and then come out as raw markup.
  if (type.starts_with("text/html")) return trimmed(html_to_text(part.body, kRenderWidth, budget));
  if (type.starts_with("text/")) return trimmed(part.body);
  // Other types, such as "image/png" or a multipart whose sub-parts gave nothing, contribute no
  // text.
  return {};
}

std::string collect_best_mail_body(const EmailPart& part) {
  ParseBudget budget;
  return collect_best_mail_body(part, budget);
}

ParsedDocument read_email_file(const DocumentFile& file, ParseBudget& budget) {
  const EmailPart message = parse_email_part(read_utf8_file(file, "EML"), budget);
  ParsedDocument doc;
  std::string header_text;
  // This list fixes the order of the output lines, whatever the order in the message.
  for (std::string_view name : {"Subject", "From", "To", "Cc", "Date"}) {
    const std::string* value = message.header(name);
    if (!value) continue;
    if (!header_text.empty()) header_text += '\n';
    header_text += fmt::format("{}: {}", name, *value);
  }
  if (!header_text.empty())
    doc.blocks.push_back(
        DocumentBlock{.kind = DocumentBlockKind::EmailHeader,
                      .text = std::move(header_text),
                      .label = "headers",
                      .location = DocumentLocation{.source = "message", .page = std::nullopt, .ordinal = 1}});
  std::string body = collect_best_mail_body(message, budget);
  // The body's ordinal is fixed at 2, so it stays the same when there is no header block.
  if (!text::trim_space(body).empty())
    doc.blocks.push_back(
        DocumentBlock{.kind = DocumentBlockKind::Paragraph,
                      .text = std::move(body),
                      .label = "body",
                      .location = DocumentLocation{.source = "message", .page = std::nullopt, .ordinal = 2}});
  doc.title = file_name_title(file.path());
  return ensure_document(std::move(doc), file.path());
}

}  // namespace uruz
