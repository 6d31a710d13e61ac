// The hook server over HTTP: every message is one POST to the server's URL, a
// request answered by the body of its reply. The credential goes in a default
// header (held, so that the texts made from the server's answers have it
// masked), each exchange has 30 seconds, and an answer past 16 MiB is refused
// unkept.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ekt/transport/transport_layer.hpp"
#include "held_secrets.hpp"

namespace uruz {
class HttpTransport;
}

namespace uruz::ekt {

class EktHttpTransport : public TransportLayer {
 public:
  // Throws EktError: Authentication for a credential that is no header value,
  // Transport when the HTTP client cannot be built.
  EktHttpTransport(std::string url, const std::optional<AuthConfig>& auth);
  ~EktHttpTransport() override;

  boost::asio::awaitable<EktResponse> send_request(EktRequest request) override;
  boost::asio::awaitable<void> send_notification(EktNotification notification) override;
  boost::asio::awaitable<void> close() override;

 private:
  std::string url_;
  SecretHold credential_;
  std::shared_ptr<HttpTransport> http_;
};

}  // namespace uruz::ekt
