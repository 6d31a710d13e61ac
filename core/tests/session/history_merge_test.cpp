/*
 * Checks the two functions that keep a message list well-formed around tool calls and concurrent
 * prompts. pair_tool_calls edits a list in place until the calls and results in it match, and
 * merge_run_messages joins the list a run ended with to the history as it stands by then. Small
 * builders make the input messages, and shape() flattens a list into strings, so an expected
 * outcome can be written out and compared whole. Result texts do not appear in those strings and
 * have a test of their own.
 */
#include "session/history_merge.hpp"

#include <gtest/gtest.h>

namespace uruz {
namespace {

// Repeated ids are kept as separate ToolUse blocks, which the cases with two calls named "0"
// depend on. The leading text block is why expected strings begin with text(working).
Message assistant_calling(std::vector<std::string> ids) {
  Message m;
  m.role = "assistant";
  m.content.push_back(ContentBlock{ContentBlock::Text{"working"}});
  for (auto& id : ids) m.content.push_back(ContentBlock{ContentBlock::ToolUse{id, "bash", Json::object()}});
  return m;
}

Message assistant(std::string text) {
  Message m;
  m.role = "assistant";
  m.content.push_back(ContentBlock{ContentBlock::Text{std::move(text)}});
  return m;
}

// Each message as "role:summary" so whole lists compare in one line.
std::vector<std::string> shape(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    std::string s = m.role + ":";
    for (const auto& block : m.content) {
      if (const auto* t = block.as<ContentBlock::Text>()) s += "text(" + t->text + ")";
      if (const auto* u = block.as<ContentBlock::ToolUse>()) s += "use(" + u->id + ")";
      // An unset is_error prints like false, so a shape cannot tell these two apart.
      if (const auto* r = block.as<ContentBlock::ToolResult>())
        s += "result(" + r->tool_use_id + (r->is_error.value_or(false) ? ",error" : "") + ")";
    }
    out.push_back(s);
  }
  return out;
}

// Matching goes by count, not by id alone. For calls 0, a, 0 with results for a and 0, one call 0
// is still open, so a single error result for 0 is added after the two real ones. Existing results
// keep their own order, even when it differs from the order of the calls. An added result goes in
// before the next user text or assistant message, not at the end of the list.
TEST(PairToolCalls, GivesEveryUnansweredCallAnErrorResultAfterTheAnsweredOnes) {
  struct Case {
    std::string name;
    std::vector<Message> messages;
    std::vector<std::string> want;
  };
  std::vector<Case> cases{
      {"last call unanswered",
       {Message::user("go"), assistant_calling({"a"})},
       {"user:text(go)", "assistant:text(working)use(a)", "user:result(a,error)"}},
      {"one of two answered",
       {Message::user("go"), assistant_calling({"a", "b"}), Message::tool_result("a", "ok", false)},
       {"user:text(go)", "assistant:text(working)use(a)use(b)", "user:result(a)", "user:result(b,error)"}},
      {"answered calls stay as they are",
       {Message::user("go"), assistant_calling({"a"}), Message::tool_result("a", "ok", false), assistant("done")},
       {"user:text(go)", "assistant:text(working)use(a)", "user:result(a)", "assistant:text(done)"}},
      {"a gap in the middle is closed before the next answer",
       {Message::user("go"), assistant_calling({"a"}), Message::user("more"), assistant("done")},
       {"user:text(go)", "assistant:text(working)use(a)", "user:result(a,error)", "user:text(more)",
        "assistant:text(done)"}},
      {"no calls at all", {Message::user("go"), assistant("hi")}, {"user:text(go)", "assistant:text(hi)"}},
      {"calls sharing an id, each answered",
       {assistant_calling({"0", "0"}), Message::tool_result("0", "1", false), Message::tool_result("0", "2", false)},
       {"assistant:text(working)use(0)use(0)", "user:result(0)", "user:result(0)"}},
      {"the first of two calls sharing an id answered",
       {assistant_calling({"0", "a", "0"}), Message::tool_result("a", "ok", false),
        Message::tool_result("0", "ok", false)},
       {"assistant:text(working)use(0)use(a)use(0)", "user:result(a)", "user:result(0)", "user:result(0,error)"}},
  };
  for (auto& c : cases) {
    // The cases are not const because the list is changed in place.
    pair_tool_calls(c.messages, "not run");
    EXPECT_EQ(shape(c.messages), c.want) << c.name;
  }
}

// A result counts only while a call with its id is open in the assistant message before it. A
// message whose sole block is dropped vanishes whole, leaving no empty "user:" entry behind.
TEST(PairToolCalls, LeavesOutResultsThatAnswerNoOpenCallOfTheAnswerBefore) {
  struct Case {
    std::string name;
    std::vector<Message> messages;
    std::vector<std::string> want;
    // closed counts the error results added, dropped the result blocks taken out. One late answer
    // can raise both: call a is closed before "wait", and its real result then finds no open call,
    // giving 1 and 1.
    size_t closed, dropped;
  };
  // Dropping works on blocks, not whole messages: the result for x goes, while the result for b
  // and the note stay together. The error result for the unanswered a lands in a message of its
  // own before this one, unlike after a message that holds only a result.
  Message mixed;
  mixed.role = "user";
  mixed.content = {ContentBlock{ContentBlock::ToolResult{"b", {std::string("ok")}, false}},
                   ContentBlock{ContentBlock::Text{"note"}},
                   ContentBlock{ContentBlock::ToolResult{"x", {std::string("ok")}, false}}};
  std::vector<Case> cases{
      {"a result no call has",
       {Message::user("go"), Message::tool_result("x", "ok", false), assistant("done")},
       {"user:text(go)", "assistant:text(done)"},
       0,
       1},
      {"a call answered twice",
       {assistant_calling({"a"}), Message::tool_result("a", "1", false), Message::tool_result("a", "2", false)},
       {"assistant:text(working)use(a)", "user:result(a)"},
       0,
       1},
      {"a third result for two calls sharing an id",
       {assistant_calling({"0", "0"}), Message::tool_result("0", "1", false), Message::tool_result("0", "2", false),
        Message::tool_result("0", "3", false)},
       {"assistant:text(working)use(0)use(0)", "user:result(0)", "user:result(0)"},
       0,
       1},
      {"a result after the user spoke again",
       {assistant_calling({"a"}), Message::user("wait"), Message::tool_result("a", "late", false)},
       {"assistant:text(working)use(a)", "user:result(a,error)", "user:text(wait)"},
       1,
       1},
      {"a result of an earlier answer",
       {assistant_calling({"a"}), Message::tool_result("a", "ok", false), assistant_calling({"b"}),
        Message::tool_result("a", "again", false), Message::tool_result("b", "ok", false)},
       {"assistant:text(working)use(a)", "user:result(a)", "assistant:text(working)use(b)", "user:result(b)"},
       0,
       1},
      {"results beside a text in one message",
       {assistant_calling({"a", "b"}), mixed},
       {"assistant:text(working)use(a)use(b)", "user:result(a,error)", "user:result(b)text(note)"},
       1,
       1},
  };
  for (auto& c : cases) {
    PairingRepair repair = pair_tool_calls(c.messages, "not run");
    EXPECT_EQ(shape(c.messages), c.want) << c.name;
    EXPECT_EQ(repair.closed, c.closed) << c.name;
    EXPECT_EQ(repair.dropped, c.dropped) << c.name;
  }
}

TEST(PairToolCalls, TheAddedResultCarriesTheReason) {
  std::vector<Message> messages{Message::user("go"), assistant_calling({"a"})};
  pair_tool_calls(messages, "The run ended before this tool call finished.");
  // Stops the test here if nothing was appended, since the next line indexes the third message.
  ASSERT_EQ(messages.size(), 3u);
  const auto* result = messages[2].content.at(0).as<ContentBlock::ToolResult>();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(std::get<std::string>(result->content.value), "The run ended before this tool call finished.");
  // Compares an optional with true, so an unset flag fails as well.
  EXPECT_EQ(result->is_error, true);
}

// The second argument is the number of messages the run started from, and false says its list
// still begins with them. Only what follows is new: with 2 of 4 messages known, "two" and "2" are
// appended to the current history. That start count may exceed the current size, as with the
// cleared history, where just the new exchange remains.
TEST(MergeRunMessages, AddsWhatTheRunAddedToTheHistoryAsItIsNow) {
  std::vector<Message> start{Message::user("one"), assistant("1")};
  std::vector<Message> run = start;
  run.push_back(Message::user("two"));
  run.push_back(assistant("2"));

  // Nobody else wrote: the run's list is the result.
  EXPECT_EQ(shape(merge_run_messages(start, 2, run, false)), shape(run));

  // Another prompt finished first: both exchanges stay.
  std::vector<Message> now = start;
  now.push_back(Message::user("other"));
  now.push_back(assistant("o"));
  // The exchange that finished first stays ahead: 4 current messages plus the run's 2 new ones
  // make 6.
  EXPECT_EQ(shape(merge_run_messages(now, 2, run, false)),
            (std::vector<std::string>{"user:text(one)", "assistant:text(1)", "user:text(other)", "assistant:text(o)",
                                      "user:text(two)", "assistant:text(2)"}));

  // The history was cleared meanwhile: the run's exchange starts it again.
  EXPECT_EQ(shape(merge_run_messages({}, 2, run, false)),
            (std::vector<std::string>{"user:text(two)", "assistant:text(2)"}));
}

// With true, the run's list no longer begins with the messages it started from, so skipping a
// prefix of it would lose the summary. The whole list takes the place of the first 4 history
// messages instead.
TEST(MergeRunMessages, ACompactedRunReplacesItsStartAndKeepsLaterAdditions) {
  std::vector<Message> start{Message::user("one"), assistant("1"), Message::user("x"), assistant("y")};
  std::vector<Message> compacted{Message::user("summary"), Message::user("two"), assistant("2")};
  EXPECT_EQ(shape(merge_run_messages(start, 4, compacted, true)), shape(compacted));

  std::vector<Message> now = start;
  now.push_back(Message::user("other"));
  // Only the message past index 3 is carried over, giving 3 + 1 = 4. It comes after the run's
  // exchange here, whereas without compaction the other prompt's messages come before it.
  EXPECT_EQ(
      shape(merge_run_messages(now, 4, compacted, true)),
      (std::vector<std::string>{"user:text(summary)", "user:text(two)", "assistant:text(2)", "user:text(other)"}));
}

}  // namespace
}  // namespace uruz
