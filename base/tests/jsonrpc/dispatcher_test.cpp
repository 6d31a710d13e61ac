/*
 * Checks how incoming JSON-RPC text is sorted and how waiting requests are ended. A request is
 * added to PendingRequests under its id and yields a slot; the Dispatcher shares that table,
 * settles the matching slot when a response arrives, and returns the peer's own requests and
 * notifications to the caller. When a message cannot be parsed or is too large, its id is salvaged
 * from the raw text so that the right request fails instead of waiting on.
 */
#include "jsonrpc/dispatcher.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jsonrpc/envelope.hpp"
#include "jsonrpc/pending_requests.hpp"
#include "runtime/runtime.hpp"

namespace uruz::jsonrpc {
namespace {

using Kind = PendingRequests::Outcome::Kind;

// The key is the id as written in the JSON, quotes and escapes included. Only an id directly in
// the outermost object counts, not one inside result or inside a string. The 500 nested lists go
// far beyond what the parser accepts, yet the id after them is still found.
TEST(SalvageId, FindsTheTopLevelIdBeforeTheFault) {
  struct Case {
    std::string text;
    std::optional<std::string> key;
  };
  const std::string deep = std::string(500, '[') + "1" + std::string(500, ']');
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"text":"xxxx)", "7"},
      {R"( { "id" : "a\"b" , "result": )", R"("a\"b")"},
      {R"({"jsonrpc":"2.0","result":)" + deep + R"(,"id":12,"x":[)", "12"},
      {R"({"result":{"id":3},"error":"\"id\":4"})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":12)", std::nullopt},  // the number may go on
      {R"({"jsonrpc":"2.0","result":{"x":"abc)", std::nullopt},
      {R"([{"id":1}])", std::nullopt},
      {R"({"id":1.5,"result":0})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(salvage_id(c.text), c.key) << c.text;
}

// A method makes the message a request or a notification, depending on whether its id is present
// and not null. An id without a method is a response even when it carries no result.
TEST(MessageKind, TellsResponsesRequestsAndNotificationsApart) {
  struct Case {
    const char* text;
    MessageKind kind;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"jsonrpc":"2.0","id":1})", MessageKind::Response},
           {R"({"jsonrpc":"2.0","id":1,"result":null})", MessageKind::Response},
           {R"({"jsonrpc":"2.0","id":"p","method":"ping"})", MessageKind::Request},
           {R"({"jsonrpc":"2.0","id":null,"method":"n"})", MessageKind::Notification},
           {R"({"jsonrpc":"2.0","method":"n","params":{}})", MessageKind::Notification},
           {R"({"other":1})", MessageKind::Other},
           {R"([1,2])", MessageKind::Other},
       })
    EXPECT_EQ(kind_of(parse_json(c.text)), c.kind) << c.text;
}

// pending has to be declared before dispatcher: members are initialised in that order, and the
// dispatcher is built from the pointer.
struct Table {
  std::shared_ptr<PendingRequests> pending = std::make_shared<PendingRequests>();
  Dispatcher dispatcher{pending, "MCP", "srv", 64};
};

// Blocks until the slot is settled. A slot with no clock and no answer would hang the test, so
// each one waited on must be settled or have its clock started first.
PendingRequests::Outcome wait(PendingRequests::Slot& slot) { return runtime::block_on(slot.outcome()); }

TEST(Dispatcher, HandsEachResponseToItsRequestAndFailsOneItCannotRead) {
  Table t;
  auto plain = t.pending->add(id_key(1));
  auto bare = t.pending->add(id_key(2));
  auto deep = t.pending->add(id_key(3));
  // Keys are JSON text, so a string id keeps its quotes. That is why the response with id "1"
  // below does not reach the request added as 1.
  auto named = t.pending->add(R"("s")");
  auto other = t.pending->add(id_key(5));
  using In = Dispatcher::Inbound::Kind;
  EXPECT_EQ(t.dispatcher.take(R"({"jsonrpc":"2.0","id":9,"result":1})").kind, In::Handled);    // nobody waits
  EXPECT_EQ(t.dispatcher.take(R"({"jsonrpc":"2.0","id":"1","result":1})").kind, In::Handled);  // "1" is not 1
  EXPECT_EQ(t.dispatcher.take(R"({"jsonrpc":"2.0","id":1,"result":{"a":1}})").kind, In::Handled);
  EXPECT_EQ(t.dispatcher.take(R"({"jsonrpc":"2.0","id":2})").kind, In::Handled);
  // Nested too deeply to parse, but the id stands before the fault, so request 3 fails with the
  // parser's message. The text is also longer than the table's 64 bytes, and take does not refuse
  // it for that.
  const std::string nested =
      R"({"jsonrpc":"2.0","id":3,"result":)" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_EQ(t.dispatcher.take(nested).kind, In::Handled);
  EXPECT_EQ(t.dispatcher.take(R"({"jsonrpc":"2.0","id":"s","result":true})").kind, In::Handled);
  // The caller decides that a message is too large and passes the start of it, here shorter than
  // 64 bytes itself. The result tells whether a waiting request was found to fail.
  EXPECT_TRUE(t.dispatcher.too_large(R"({"jsonrpc":"2.0","id":5,"result":"xxxxxxxx)"));
  EXPECT_FALSE(t.dispatcher.too_large(R"({"jsonrpc":"2.0","result":"xxxxxxxx)"));

  // The outcomes arrived before anyone waited; each slot keeps its own until it is asked.
  auto answered = wait(plain);
  ASSERT_EQ(answered.kind, Kind::Answered);
  EXPECT_EQ(answered.message.find("result")->to_value(), (Json{{"a", 1}}));
  // Neither result nor error is for the caller to judge.
  auto empty = wait(bare);
  ASSERT_EQ(empty.kind, Kind::Answered);
  EXPECT_FALSE(empty.message.find("result"));
  auto refused = wait(deep);
  EXPECT_EQ(refused.kind, Kind::Failed);
  EXPECT_NE(refused.failure.find("recursion limit exceeded"), std::string::npos) << refused.failure;
  EXPECT_EQ(wait(named).kind, Kind::Answered);
  auto large = wait(other);
  EXPECT_EQ(large.kind, Kind::Failed);
  EXPECT_EQ(large.failure, "MCP message from 'srv' exceeds 64 bytes");
  EXPECT_EQ(t.pending->size(), 0u);
}

TEST(Dispatcher, GivesThePeersOwnMessagesBackToTheTransport) {
  Table t;
  using In = Dispatcher::Inbound::Kind;
  auto request = t.dispatcher.take(R"({"jsonrpc":"2.0","id":"p1","method":"ping"})");
  EXPECT_EQ(request.kind, In::Request);
  // The node holds the decoded string, without the quotes that a pending key would have.
  EXPECT_EQ(request.message.find("id")->string, "p1");
  EXPECT_EQ(t.dispatcher.take(R"({"jsonrpc":"2.0","method":"notifications/x"})").kind, In::Notification);
  auto noise = t.dispatcher.take("not json");
  EXPECT_EQ(noise.kind, In::Unreadable);
  EXPECT_FALSE(noise.error.empty());
  // Valid JSON that is neither a call nor a response is reported as unreadable too.
  EXPECT_EQ(t.dispatcher.take(R"({"other":1})").kind, In::Unreadable);
}

TEST(PendingRequests, EndsEveryWaitOnceAndRefusesAfterClosing) {
  auto pending = std::make_shared<PendingRequests>();
  auto first = pending->add("1");
  auto replaced = pending->add("2");
  // Adding under a key already in use ends the earlier wait as Replaced; the new slot stays open
  // until the close below.
  auto replacing = pending->add("2");
  auto timed = pending->add("3");
  // The time limit runs only from this call, not from add, so the other slots here have none.
  timed.start_clock(std::chrono::milliseconds(1));
  EXPECT_EQ(wait(replaced).kind, Kind::Replaced);
  EXPECT_EQ(wait(timed).kind, Kind::TimedOut);
  EXPECT_FALSE(pending->deliver("3", JsonNode()));  // too late
  EXPECT_TRUE(pending->fail("1", "broken"));
  auto failed = wait(first);
  EXPECT_EQ(failed.kind, Kind::Failed);
  EXPECT_EQ(failed.failure, "broken");
  pending->close("server gone");
  // A second close changes nothing: the first reason stays, both for the slot still open and for
  // requests added later.
  pending->close("later text");
  EXPECT_EQ(wait(replacing).failure, "server gone");
  auto after = pending->add("4");
  // After closing, add returns a slot that is already settled, so the outcome is there without
  // waiting.
  auto refused = after.try_outcome();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->failure, "server gone");
  EXPECT_EQ(pending->size(), 0u);
}

TEST(PendingRequests, AReleasedSlotLeavesNoEntry) {
  auto pending = std::make_shared<PendingRequests>();
  {
    // The inner scope destroys the slot while its hour-long clock is still running; that alone
    // must remove the entry, so a late answer finds nobody.
    auto slot = pending->add("1");
    slot.start_clock(std::chrono::hours(1));
    EXPECT_EQ(pending->size(), 1u);
  }
  EXPECT_EQ(pending->size(), 0u);
  EXPECT_FALSE(pending->deliver("1", JsonNode()));
}

}  // namespace
}  // namespace uruz::jsonrpc
