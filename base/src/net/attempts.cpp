/*
 * Makes one HTTP call and turns its result into an AttemptOutcome; waiting and trying again are
 * left to the caller. Both coroutines take the same steps in the same order: send, turn a caught
 * Error into fatal, normalise the status, accept 2xx, mask the refusal, then ask the policy. They
 * keep no state between calls.
 */
#include "net/attempts.hpp"

#include <cstdio>

#include "held_secrets.hpp"
#include "net/http_status.hpp"
#include "runtime/runtime.hpp"

namespace uruz {

// A status of 0, the default in both response structs, becomes 500 and then meets the policy like
// any other 500.
uint16_t effective_status(uint16_t status) { return status < 100 || status > 999 ? 500 : status; }

asio::awaitable<AttemptOutcome<std::string>> post_once(std::shared_ptr<HttpClient> http, std::string url,
                                                       HeaderList headers, BodyText body, RetryConfig policy,
                                                       std::string label, bool debug_line) {
  HttpResponse response;
  // Only Error becomes an outcome; another exception, such as the system_error of a cancelled
  // transfer, passes through to the awaiting caller.
  try {
    // The call is made apart from the co_await (see the co_await rule in runtime/runtime.hpp).
    auto call = http->post(url, std::move(headers), std::move(body));
    response = co_await std::move(call);
  } catch (const Error& e) {
    if (debug_line) std::fprintf(stderr, "[DEBUG] HTTP error: %s\n", mask_held_secrets(e.diagnostic()).c_str());
    co_return AttemptOutcome<std::string>::fatal(e);
  }
  const uint16_t status = effective_status(response.status);
  if (status >= 200 && status < 300) co_return AttemptOutcome<std::string>::success(std::move(response.body));
  // The body of a refusal goes into error texts; providers quote the key they got.
  std::string refusal = mask_held_secrets(std::move(response.body));
  // The refusal is moved only on the branch that returns, so the fatal text below still has it.
  if (policy.is_retryable_status(status)) co_return AttemptOutcome<std::string>::retryable(status, std::move(refusal));
  co_return AttemptOutcome<std::string>::fatal(
      Error(fmt::format("{} API error at {} ({}): {}", label, url, status_text(status), refusal)));
}

asio::awaitable<AttemptOutcome<ByteStream>> post_streaming_once(std::shared_ptr<HttpClient> http, std::string url,
                                                                HeaderList headers, BodyText body, RetryConfig policy,
                                                                std::string label) {
  StreamingHttpResponse response;
  try {
    // url is copied, since the fatal text at the end names it.
    auto call = http->post_streaming(url, std::move(headers), std::move(body));
    response = co_await std::move(call);
  } catch (const Error& e) {
    co_return AttemptOutcome<ByteStream>::fatal(
        Error(fmt::format("Failed to send streaming request: {}", e.message()), e.causes()));
  }
  const uint16_t status = effective_status(response.status);
  if (status >= 200 && status < 300) co_return AttemptOutcome<ByteStream>::success(std::move(response.stream));
  // HttpResponse carries no such header, so post_once has no delay to hand on.
  auto delay = RetryConfig::parse_retry_after(response.retry_after);
  std::string refusal = mask_held_secrets(std::move(response.error_body));
  if (policy.is_retryable_status(status))
    co_return AttemptOutcome<ByteStream>::retryable(status, std::move(refusal), delay);
  co_return AttemptOutcome<ByteStream>::fatal(
      Error(fmt::format("{} API error at {} ({}): {}", label, url, status_text(status), refusal)));
}

}  // namespace uruz
