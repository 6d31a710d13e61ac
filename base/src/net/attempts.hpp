// One attempt of a model call, classified for the retry procedure: success for a
// 2xx status, retryable for the policy's statuses, fatal for transport errors and
// every other status ("{label} API error at {url} ({status}): {body}"). The body
// of a failing answer has the held secrets masked. Shared by the model clients;
// any task may call them.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "json/json.hpp"
#include "net/http.hpp"
#include "net/retry.hpp"

namespace uruz {

// A status outside 100..999 counts as 500.
uint16_t effective_status(uint16_t status);

// `debug_line`: a transport error is also written to standard error as
// "[DEBUG] HTTP error: ...".
boost::asio::awaitable<AttemptOutcome<std::string>> post_once(std::shared_ptr<HttpClient> http, std::string url,
                                                              HeaderList headers, BodyText body, RetryConfig policy,
                                                              std::string label, bool debug_line);

// A Retry-After header is honoured; a transport error becomes
// "Failed to send streaming request: ...".
boost::asio::awaitable<AttemptOutcome<ByteStream>> post_streaming_once(std::shared_ptr<HttpClient> http,
                                                                       std::string url, HeaderList headers,
                                                                       BodyText body, RetryConfig policy,
                                                                       std::string label);

}  // namespace uruz
