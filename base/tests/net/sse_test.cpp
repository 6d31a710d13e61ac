/*
 * Feeds server-sent event text in chunks to SseEventReader and SseFramer and checks what comes
 * out. The reader hands complete events to a callback, whose false return stops it for good; the
 * framer below hands over single lines. Both carry unfinished input from one feed to the next, so
 * each case uses one object for all its chunks, in order. The later tests give a size bound and
 * check how an oversized event is cut and how much memory stays held.
 */
#include "net/sse.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace uruz {
namespace {

// The defaulted comparison lets a whole list of events be matched in one expectation, which also
// catches extra or missing ones.
struct Seen {
  std::string event;
  std::string id;
  std::string data;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> read_events(const std::vector<std::string>& chunks) {
  // One reader for all chunks, since half a line, a pending CR or the last id must survive from
  // one feed to the next.
  SseEventReader reader;
  std::vector<Seen> out;
  for (const auto& chunk : chunks)
    reader.feed(chunk, [&](SseEvent event) {
      out.push_back({event.event, event.id, event.data});
      return true;
    });
  return out;
}

struct SseCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<Seen> expected;
};

TEST(SseEventReader, ReadsEventsWhateverTheFraming) {
  // An event without a type is a "message", and the type lasts for one block only, while an id
  // stays for later events: "next" still carries 7. A bare `data` line adds an empty line, so a, b
  // and nothing join to "a\nb\n". In the split CRLF case the LF opening the second chunk belongs
  // to the CR before it; taken as a blank line it would end the event too early.
  const std::vector<SseCase> cases = {
      {"LF", {"data: {\"a\":1}\n\n"}, {{"message", "", "{\"a\":1}"}}},
      {"CRLF", {"event: message\r\ndata: x\r\n\r\ndata: y\r\n\r\n"}, {{"message", "", "x"}, {"message", "", "y"}}},
      {"CR", {"data: x\r\rdata: y\r\r"}, {{"message", "", "x"}, {"message", "", "y"}}},
      {"CRLF split between chunks", {"data: x\r", "\n\r", "\n"}, {{"message", "", "x"}}},
      {"event split across chunks", {"da", "ta: {\"k\":", "\"v\"}\n", "\n"}, {{"message", "", "{\"k\":\"v\"}"}}},
      {"multibyte character split", {"data: \xC3", "\xA9t\xC3\xA9\n\n"}, {{"message", "", "\xC3\xA9t\xC3\xA9"}}},
      {"no blank after the colon", {"data:{}\n\n"}, {{"message", "", "{}"}}},
      {"only one blank is dropped", {"data:  two\n\n"}, {{"message", "", " two"}}},
      {"data lines joined", {"data: a\ndata: b\ndata\n\n"}, {{"message", "", "a\nb\n"}}},
      {"comments skipped", {": ping\n\n:keep-alive\ndata: x\n\n"}, {{"message", "", "x"}}},
      {"event and id",
       {"event: endpoint\nid: 7\ndata: /messages/?session_id=1\n\ndata: next\n\n"},
       {{"endpoint", "7", "/messages/?session_id=1"}, {"message", "7", "next"}}},
      {"a block without data resets the type", {"event: endpoint\n\ndata: x\n\n"}, {{"message", "", "x"}}},
      {"unknown fields skipped", {"retry: 100\nfoo: bar\ndata: x\n\n"}, {{"message", "", "x"}}},
      {"an unfinished event is not dispatched", {"data: x\n"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_events(c.chunks), c.expected) << c.name;
}

TEST(SseEventReader, StopsWhenTheHandlerSaysSo) {
  SseEventReader reader;
  int seen = 0;
  // `++seen < 1` is already false for the first event, so the second one in the same chunk must be
  // dropped.
  reader.feed("data: 1\n\ndata: 2\n\n", [&](SseEvent) { return ++seen < 1; });
  // Feeding a stopped reader must not call the handler, or `seen` would become 2.
  reader.feed("data: 3\n\n", [&](SseEvent) { return ++seen < 1; });
  EXPECT_EQ(seen, 1);
  EXPECT_TRUE(reader.stopped());
}

TEST(SseEventReader, CutsAnEventPastItsBoundAndKeepsNothingOfTheRest) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<Seen> expected;  // the cut event's data is its first bytes; `event` "cut"
  };
  const std::string big(100, 'x');
  // The bound of 40 counts the bytes of all the event's lines, field names included but line ends
  // not. In the first case `data: {"id":5,` takes 14, leaving 26 x's; in the second the lines take
  // 14 + 7 + 6 = 27, leaving 13. The event after a cut one must come out whole.
  const std::vector<Case> cases = {
      {"one line past the bound, then a whole event",
       {"data: {\"id\":5,", big, big, "\n\ndata: ok\n\n"},
       {{"cut", "", "{\"id\":5," + std::string(26, 'x')}, {"message", "", "ok"}}},
      {"the bound passed on the event's second line",
       {"event: message\ndata: a\ndata: ", big, "\n", big, "\n\n", "data: next\n\n"},
       {{"cut", "", "a\n" + std::string(13, 'x')}, {"message", "", "next"}}},
      {"the end split as CR LF over two chunks",
       {"data: ", big, "\r", "\n\r\ndata: y\n\n"},
       {{"cut", "", std::string(34, 'x')}, {"message", "", "y"}}},
      {"an event within the bound is whole",
       {"data: ", std::string(30, 'y'), "\n\n"},
       {{"message", "", std::string(30, 'y')}}},
  };
  for (const auto& c : cases) {
    SseEventReader reader(40);
    std::vector<Seen> seen;
    for (const auto& chunk : c.chunks)
      reader.feed(chunk, [&](SseEvent event) {
        // The flag replaces the type here, so a cut event cannot pass for a normal one with the
        // same data.
        seen.push_back({event.too_large ? "cut" : event.event, event.id, event.data});
        return true;
      });
    EXPECT_EQ(seen, c.expected) << c.name;
  }
}

TEST(SseFramer, HoldsNoMoreThanItsBoundOfAnEventThatNeverEnds) {
  SseFramer framer(true, 1024);
  int lines = 0;
  // Counts the lines and is true each time, so the framer is never told to stop.
  auto on_line = [&](std::string_view) { return ++lines > 0; };
  framer.feed("data: ", on_line);
  const std::string chunk(size_t{16} * 1024, 'z');
  // Feeds 1 MiB without a line end, 1024 times the bound.
  for (int i = 0; i < 64; ++i) framer.feed(chunk, on_line);
  EXPECT_TRUE(framer.cutting());
  EXPECT_LE(framer.remainder().size(), 1u);
  EXPECT_EQ(lines, 2);  // the cut line and the block's end, once
}

// A large block leaves none of its memory behind once it is cut or consumed: the
// connection may stay open for hours after it.
TEST(SseFramer, GivesBackTheMemoryOfALargeBlock) {
  constexpr size_t kMiB = size_t{1} << 20;
  const std::string chunk(size_t{64} * 1024, 'z');
  auto on_line = [](std::string_view) { return true; };

  SseFramer cut(true, 16 * kMiB);
  cut.feed("data: ", on_line);
  // Twice the bound, so the framer has to drop input for a long time after the cut without storing
  // it.
  for (int i = 0; i < 512; ++i) cut.feed(chunk, on_line);  // 32 MiB, never ending
  ASSERT_TRUE(cut.cutting());
  EXPECT_LT(cut.held_bytes(), kMiB);

  SseFramer whole(true, 16 * kMiB);
  whole.feed("data: ", on_line);
  for (int i = 0; i < 128; ++i) whole.feed(chunk, on_line);  // 8 MiB, under the bound
  // The first LF ends the long line and the second the block. The small line then leaves a new
  // block open, so the memory is measured on a connection still in use.
  whole.feed("\n\ndata: small\n", on_line);
  EXPECT_FALSE(whole.cutting());
  EXPECT_LT(whole.held_bytes(), kMiB);

  // A million short lines in one block: their places, not only their text.
  SseFramer lines(true, 16 * kMiB);
  std::string short_lines;
  for (int i = 0; i < 8192; ++i) short_lines += "data: x\n";
  // 128 feeds of 8192 lines make 1048576 lines of 8 bytes, 8 MiB in all and so under the bound.
  for (int i = 0; i < 128; ++i) lines.feed(short_lines, on_line);
  // One LF is enough to end the block here, since the text before it already ended its line.
  lines.feed("\ndata: small\n", on_line);
  EXPECT_FALSE(lines.cutting());
  EXPECT_LT(lines.held_bytes(), kMiB);
}

}  // namespace
}  // namespace uruz
