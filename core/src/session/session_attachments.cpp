// Prompts with images: one user message with the images and the text is added to
// the conversation and the loop runs over the messages as they are. The text is
// never a slash command and no scheduled prompt is sent afterwards. As `send`, these
// are not coroutines: the conversation is copied on the caller's thread.
#include "session/agent_session.hpp"
#include "session/prompt_setup.hpp"

namespace uruz {

namespace {
std::vector<Message> with_attachments(std::vector<Message> conversation, std::string prompt,
                                      const std::vector<Attachment>& attachments) {
  conversation.push_back(Message::user_with_attachments(std::move(prompt), attachments));
  return conversation;
}
}  // namespace

asio::awaitable<AgentResult> AgentSession::send_with_attachments(std::string prompt,
                                                                 std::vector<Attachment> attachments,
                                                                 std::optional<std::vector<Message>> history) {
  RunStart start = run_conversation(history);
  const size_t start_len = start.messages.size();
  PromptSetup setup{build_agent_loop(),
                    with_attachments(std::move(start.messages), std::move(prompt), attachments),
                    {},
                    true,
                    history.has_value(),
                    start_len,
                    start.history_len,
                    {}};
  return run_to_result(std::move(setup));
}

asio::awaitable<PromptStream> AgentSession::stream_with_attachments(std::string prompt,
                                                                    std::vector<Attachment> attachments,
                                                                    std::optional<std::vector<Message>> history) {
  RunStart start = run_conversation(history);
  const size_t start_len = start.messages.size();
  PromptSetup setup{build_agent_loop(),
                    with_attachments(std::move(start.messages), std::move(prompt), attachments),
                    {},
                    true,
                    history.has_value(),
                    start_len,
                    start.history_len,
                    {}};
  return run_streamed(std::move(setup));
}

}  // namespace uruz
