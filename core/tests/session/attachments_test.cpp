// Prompts with images, over the in-process scripted client (which records the
// messages as the engine built them) and the scripted provider server.
#include <gtest/gtest.h>

#include "exec_fixture.hpp"
#include "log.hpp"

namespace uruz::testing {
namespace {

// Pairs a session with the scripted model client behind it. The session reaches the client through
// the fixture, while the test keeps its own pointer to look up the recorded requests afterwards.
struct FakeModelSession {
  // Has to stay declared before f: members are initialised in declaration order, and f is built
  // from this pointer.
  std::shared_ptr<ScriptedClient> llm;
  ExecFixture f;
  explicit FakeModelSession(std::vector<Step> steps, ExecSetup setup = {})
      : llm(std::make_shared<ScriptedClient>(std::move(steps))), f(llm, std::move(setup)) {}
};

// Flattens a message to one string per block, in block order, so that a whole message compares in
// one line: a PNG followed by "hi" gives "image:image/png", "text:hi". Blocks of other kinds add
// no entry.
std::vector<std::string> block_kinds(const Message& m) {
  std::vector<std::string> out;
  for (const auto& block : m.content) {
    if (const auto* image = block.as<ContentBlock::Image>()) out.push_back("image:" + image->source.media_type);
    if (const auto* text = block.as<ContentBlock::Text>()) out.push_back("text:" + text->text);
  }
  return out;
}

// The text begins with a slash command on purpose: on this path "/help" is not run as a command
// but reaches the model word for word.
TEST(SessionAttachments, TheImagesComeFirstThenTheTextAndTheExchangeEntersTheHistory) {
  FakeModelSession s({Step{"two pictures"}}, setup_with([](ExecSetup& e) { e.auto_save = true; }));
  log::LogCapture capture;
  AgentResult r = runtime::block_on(s.f.session->send_with_attachments(
      "/help compare these", {Attachment{"\x89PNG-a", "image/png"}, Attachment{"GIF89a", "image/gif"}}, std::nullopt));
  EXPECT_EQ(r.text, "two pictures");
  auto sent = s.llm->request(0).messages;
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(block_kinds(sent[0]),
            (std::vector<std::string>{"image:image/png", "image:image/gif", "text:/help compare these"}));
  const auto* first = sent[0].content[0].as<ContentBlock::Image>();
  // The attachment holds raw bytes; the message carries them as base64.
  EXPECT_EQ(first->source.data, base64_encode("\x89PNG-a"));
  auto history = s.f.session->history();
  // Two messages: the prompt with its images, and the model's reply.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(block_kinds(history[0]), block_kinds(sent[0]));
  EXPECT_EQ(s.f.stored()->messages.size(), 2u);
  EXPECT_TRUE(capture.contains(log::Level::Info, "qox.agent.execute_from_messages started qox.session.id=none"));
}

// Auto-save is on here, so the missing stored session comes from the given history and not from a
// setting.
TEST(SessionAttachments, AGivenHistoryIsNeitherReadNorWrittenAndNothingIsSaved) {
  FakeModelSession s({Step{"fine"}}, setup_with([](ExecSetup& e) { e.auto_save = true; }));
  std::vector<Message> given{Message::user("context")};
  AgentResult r =
      runtime::block_on(s.f.session->send_with_attachments("look", {Attachment{"img", "image/jpeg"}}, given));
  // The result holds the given message, the new prompt and the reply; the request below holds two,
  // as it went out before the reply existed.
  EXPECT_EQ(r.messages.size(), 3u);
  EXPECT_EQ(s.llm->request(0).messages.size(), 2u);
  EXPECT_TRUE(s.f.session->history().empty());
  EXPECT_FALSE(s.f.stored());
}

TEST(SessionAttachments, AFailedRunFailsWithItsTextAndLeavesTheHistory) {
  // The step's scripted error text does not show up in the failure compared below.
  FakeModelSession s({Step{"", {}, {}, std::string("model is down")}});
  std::string failure;
  try {
    runtime::block_on(s.f.session->send_with_attachments("look", {Attachment{"img", "image/png"}}, std::nullopt));
  } catch (const CodeError& e) {
    failure = e.what();
  }
  EXPECT_EQ(failure, "LLM call failed: Stream ended without final response");
  EXPECT_TRUE(s.f.session->history().empty());
}

// Unlike the blocking call, a streamed attachment prompt adds nothing to the history even when it
// succeeds.
TEST(SessionAttachments, AStreamedAttachmentPromptLeavesTheHistory) {
  ProviderSession s;
  s.provider.script(Json::array({text_reply("seen")}));
  auto stream = runtime::block_on(
      s.f.session->stream_with_attachments("what is this?", {Attachment{"img", "image/png"}}, std::nullopt));
  auto events = s.f.drain(std::move(stream));
  // Fatal on purpose, since back() on an empty list is undefined.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().type(), "agent_end");
  EXPECT_EQ(std::get<AgentEndEvent>(events.back().payload).text, "seen");
  EXPECT_TRUE(s.f.session->history().empty());
  // The image went over the wire in the provider's own form.
  auto content = request_messages(s.provider.requests()[0]).back()["content"];
  ASSERT_TRUE(content.is_array());
  EXPECT_EQ(content[0]["type"], "image_url");
  EXPECT_EQ(content.back()["text"], "what is this?");
}

}  // namespace
}  // namespace uruz::testing
