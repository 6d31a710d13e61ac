// E-mail messages (.eml) as documents: a block of the main headers and a block of
// the best text body. The MIME reading is deliberately simple and never fails:
// headers split at the first empty line, multipart bodies cut at their boundary
// lines, quoted-printable and base64 bodies decoded, every text taken as UTF-8
// whatever charset it names. Pure functions apart from the file read; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "document_parser/parsed_document.hpp"

namespace uruz {

class DocumentFile;
class ParseBudget;

// One MIME entity.
struct EmailPart {
  // The Content-Type value, or "text/plain; charset=utf-8" without one.
  std::string content_type;
  // In the order first seen, names with case as written; see header().
  std::vector<std::pair<std::string, std::string>> headers;
  // The decoded body of a single part; empty for an entity with sub-parts.
  std::string body;
  std::vector<EmailPart> parts;

  // The value of the header named `name`, ASCII case ignored, or null.
  const std::string* header(std::string_view name) const;
};

// The entity written in `text`. A later header whose name differs from an earlier
// one only in case replaces it. A part whose closing boundary line is missing is
// dropped, as are the lines before the first boundary line. Parts are read 64
// levels deep; a multipart entity deeper down is left without sub-parts. The
// message is read in place in `text`, its one copy: the parts are held as nodes
// of the budget and their headers and bodies charged as text (ParseBoundExceeded
// past it).
EmailPart parse_email_part(std::string text, ParseBudget& budget);
EmailPart parse_email_part(std::string_view text);

// The first sub-part's body text that is not blank, depth first; else the
// entity's own body: as it is for text/ types (and no type), rendered from HTML at
// 80 columns for text/html, nothing for other types. Trimmed.
std::string collect_best_mail_body(const EmailPart& part, ParseBudget& budget);
std::string collect_best_mail_body(const EmailPart& part);

// Throws DocumentParseError "failed to read EML file {path}" when the file cannot
// be read as UTF-8, and "no extractable text found in {path}" when the message has
// none of Subject, From, To, Cc and Date nor a body text; ParseBoundExceeded past
// the budget.
ParsedDocument read_email_file(const DocumentFile& file, ParseBudget& budget);

}  // namespace uruz
