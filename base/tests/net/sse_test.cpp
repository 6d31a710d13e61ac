#include "net/sse.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace uruz {
namespace {

struct Seen {
  std::string event;
  std::string id;
  std::string data;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> read_events(const std::vector<std::string>& chunks) {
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
  reader.feed("data: 1\n\ndata: 2\n\n", [&](SseEvent) { return ++seen < 1; });
  reader.feed("data: 3\n\n", [&](SseEvent) { return ++seen < 1; });
  EXPECT_EQ(seen, 1);
  EXPECT_TRUE(reader.stopped());
}

}  // namespace
}  // namespace uruz
