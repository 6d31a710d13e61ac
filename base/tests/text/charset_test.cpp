/*
 * Checks how a fetched body becomes UTF-8. charset_of takes a label from the Content-Type header
 * and meta_charset takes one from the page's own markup; decode_fetched_body weighs these against
 * a byte order mark, and decode_to_utf8 converts by a label handed to it. The tables pair raw
 * bytes with the exact UTF-8 expected, so replacement characters and dropped marks are checked
 * too.
 */
#include "text/charset.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace uruz::text {
namespace {

using namespace std::string_literals;

// A hex escape swallows every hex digit that follows it, so each one in these literals is followed
// by a space, another escape or a letter past f.
const std::string kCafe = "caf\xC3\xA9 cr\xC3\xA8me";                      // "café crème" in UTF-8
const std::string kCafeLatin1 = "caf\xE9 cr\xE8me";                        // ... in ISO-8859-1
// The s suffix keeps the embedded NULs: built from a plain const char*, this string would stop
// after "c" and the big-endian one would be empty. Ten characters give 20 bytes in each.
const std::string kCafeUtf16Le = "c\0a\0f\0\xE9\0 \0c\0r\0\xE8\0m\0e\0"s;  // ... in UTF-16LE
const std::string kCafeUtf16Be = "\0c\0a\0f\0\xE9\0 \0c\0r\0\xE8\0m\0e"s;  // ... in UTF-16BE
// U+FFFD in UTF-8, expected wherever input bytes cannot be decoded.
const std::string kReplacement = "\xEF\xBF\xBD";

TEST(CharsetOf, ReadsTheCharsetParameter) {
  struct Case {
    std::string_view in;
    std::optional<std::string> want;
  };
  // The parameter name must match whole but in any case, while the value keeps its case and loses
  // quotes and outer spaces: CHARSET = latin1 gives latin1, GBK stays upper case, charsets=GBK
  // gives nothing. An empty value is nullopt, not an empty string.
  for (const auto& [in, want] : std::vector<Case>{
           {"text/html; charset=GBK", "GBK"},
           {"text/html;charset=\"utf-8\"", "utf-8"},
           {"text/html; q=1; CHARSET = latin1 ", "latin1"},
           {"text/html", std::nullopt},
           {"text/html; charset=", std::nullopt},
           {"text/html; charsets=GBK", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(charset_of(in), want) << in;
  }
}

TEST(MetaCharset, FindsWhatABrowsersPrescanFinds) {
  struct Case {
    std::string html;
    std::optional<std::string> want;
  };
  // With "<p>" in front, the last row's meta starts at byte 1103, past the 1,024 that are
  // searched.
  const std::string filler(1100, ' ');
  // Unlike charset_of, labels come back in lower case: Windows-1252 gives windows-1252. In the
  // "<?xml" row the markup ends at its first ">", the one closing the latin1 meta, so only the gbk
  // meta after it is seen.
  for (const auto& [html, want] : std::vector<Case>{
           {"<meta charset=utf-8>", "utf-8"},
           {"<!DOCTYPE html><html><head><META CHARSET=\"Windows-1252\">", "windows-1252"},
           {"<meta content='text/html; charset=koi8-r' http-equiv=Content-Type>", "koi8-r"},
           {"<meta http-equiv=\"content-type\" content=\"text/html;charset = 'iso-8859-2'\">", "iso-8859-2"},
           // A content without the pragma names nothing; neither does a pragma alone.
           {"<meta content=\"text/html; charset=koi8-r\">", std::nullopt},
           {"<meta http-equiv=\"content-type\">", std::nullopt},
           // The first charset attribute of a meta counts; a label nobody knows is
           // passed over for the next meta.
           {"<meta charset=latin1 charset=utf-8>", "latin1"},
           {"<meta charset=\"no-such-charset\"><meta charset=\"gbk\">", "gbk"},
           // Comments, other tags' attribute values and other markup hide it.
           {"<!-- <meta charset=latin1> --><p>", std::nullopt},
           {"<!--><meta charset=latin1>", "latin1"},
           {"<p title=\"<meta charset=latin1>\">", std::nullopt},
           {"<?xml <meta charset=latin1>?><meta charset=gbk>", "gbk"},
           {"<metadata charset=latin1>", std::nullopt},
           // Cut off by the end of the page, or beyond its first 1,024 bytes.
           {"<meta charset=\"latin1", std::nullopt},
           {"<p>" + filler + "<meta charset=latin1>", std::nullopt},
       }) {
    EXPECT_EQ(meta_charset(html), want) << html;
  }
}

TEST(DecodeFetchedBody, DecodesByTheHeaderThenTheMarkThenTheMeta) {
  struct Case {
    const char* what;
    std::string content_type;
    std::string body;
    std::string want;
  };
  // Decoding converts bytes but leaves the markup alone, so this tag reappears unchanged in the
  // expected text even though the result is UTF-8.
  const std::string latin1_meta = "<meta charset=\"iso-8859-1\">";
  // An unknown header label falls through to the meta, but a known one wins over it, and
  // text/plain bodies are not searched for a meta at all. The 0x80 to 0x9F bytes show that
  // windows-1252 is used: 0x80 becomes the euro sign, while 0x81, unassigned there, becomes
  // U+0081. In the last row the units are 0x0061, the lone surrogate 0xD800 and 0x007A, then half
  // a unit, giving "a", a replacement, "z" and a replacement.
  const std::vector<Case> cases = {
      {"latin1 in the header", "text/plain; charset=ISO-8859-1", kCafeLatin1, kCafe},
      {"latin1 in the header of a page", "text/html; charset=latin1", "<p>" + kCafeLatin1, "<p>" + kCafe},
      {"windows-1252 in a meta", "text/html", "<meta charset=windows-1252><p>\x93" + kCafeLatin1 + "\x94",
       "<meta charset=windows-1252><p>\xE2\x80\x9C" + kCafe + "\xE2\x80\x9D"},
      {"iso-8859-1 read as windows-1252", "text/plain; charset=iso-8859-1", "\x80 \x81 \x9F",
       "\xE2\x82\xAC \xC2\x81 \xC5\xB8"},
      {"us-ascii read as windows-1252", "text/plain; charset=us-ascii", "\xE9", "\xC3\xA9"},
      {"the pragma form of the meta", "text/html",
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-1\">" + kCafeLatin1,
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-1\">" + kCafe},
      {"utf-16 with a little-endian mark", "text/plain; charset=utf-16", "\xFF\xFE" + kCafeUtf16Le, kCafe},
      {"utf-16 with a big-endian mark", "text/plain; charset=utf-16", "\xFE\xFF" + kCafeUtf16Be, kCafe},
      {"utf-16 without a mark is little-endian", "text/plain; charset=utf-16", kCafeUtf16Le, kCafe},
      {"utf-16le without a mark", "text/html; charset=utf-16le", kCafeUtf16Le, kCafe},
      {"utf-16be without a mark", "text/plain; charset=UTF-16BE", kCafeUtf16Be, kCafe},
      {"a mark without a charset", "text/html", "\xFF\xFE" + kCafeUtf16Le, kCafe},
      {"a UTF-8 mark is dropped", "", "\xEF\xBB\xBF" + kCafe, kCafe},
      {"a UTF-8 mark under a UTF-8 charset is dropped", "text/plain; charset=utf-8", "\xEF\xBB\xBF" + kCafe, kCafe},
      {"the header before the meta", "text/html; charset=utf-8", latin1_meta + kCafe, latin1_meta + kCafe},
      {"an unknown header before the meta", "text/html; charset=x-no-such-charset", latin1_meta + kCafeLatin1,
       latin1_meta + kCafe},
      {"a meta of a page that is no HTML", "text/plain", latin1_meta + "\xE9", latin1_meta + kReplacement},
      {"a meta naming UTF-16 reads as UTF-8", "text/html", "<meta charset=utf-16>\xC3\xA9",
       "<meta charset=utf-16>\xC3\xA9"},
      {"other charsets by the C library", "text/html; charset=GBK", "\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"nothing declared", "", "ok\x80!", "ok" + kReplacement + "!"},
      {"an unpaired surrogate and an odd last byte", "text/plain; charset=utf-16le", "a\0\x00\xD8z\0!"s,
       "a" + kReplacement + "z" + kReplacement},
  };
  // The row's name is printed on failure because the bodies hold bytes that may not be readable.
  for (const Case& c : cases) EXPECT_EQ(decode_fetched_body(c.body, c.content_type), c.want) << c.what;
}

TEST(DecodeToUtf8, ReadsTheLabelItIsGiven) {
  // The label is matched without regard to case or surrounding spaces.
  EXPECT_EQ(decode_to_utf8(kCafeLatin1, "  Latin1 "), kCafe);
  // With no label the bytes are read as UTF-8. 0xE9 opens a three-byte sequence that the next
  // character breaks, so it alone is replaced and that character survives.
  EXPECT_EQ(decode_to_utf8(kCafeLatin1, std::nullopt), "caf" + kReplacement + " cr" + kReplacement + "me");
  // A name the C library would read as conversion flags is no charset.
  EXPECT_EQ(decode_to_utf8("\xC3\xA9", "ISO-8859-1//TRANSLIT"), "\xC3\xA9");
  // A bad trailing byte costs one replacement; the character decoded before it is kept.
  EXPECT_EQ(decode_to_utf8("\xD6\xD0\xFF", "gbk"), "\xE4\xB8\xAD" + kReplacement);
}

}  // namespace
}  // namespace uruz::text
