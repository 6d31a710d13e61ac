/*
 * Parses each message once and routes it by kind: a response is moved into the pending table,
 * while requests, notifications and unreadable text return to the caller as an Inbound. When
 * parsing throws, the id scanned from the raw text decides whether a waiting request takes the
 * error instead.
 */
#include "jsonrpc/dispatcher.hpp"

#include <utility>

#include "jsonrpc/envelope.hpp"
#include "jsonrpc/message_limit.hpp"

namespace uruz::jsonrpc {

Dispatcher::Dispatcher(std::shared_ptr<PendingRequests> pending, std::string protocol, std::string peer,
                       size_t max_message)
    : pending_(std::move(pending)), max_(max_message), too_large_(message_too_large(protocol, peer, max_message)) {}

Dispatcher::Inbound Dispatcher::take(std::string_view text) {
  Inbound out;
  JsonNode message;
  try {
    message = parse_json(text);
  } catch (const JsonReadError& error) {
    auto id = salvage_id(text);
    if (id && pending_->fail(*id, error.what())) return out;
    out.kind = Inbound::Kind::Unreadable;
    out.error = error.what();
    return out;
  }
  switch (kind_of(message)) {
    case MessageKind::Response:
      if (const JsonNode* id = message.find("id"); id && !id->is_null()) {
        // The key is a string of its own, made before the move, since `id` points into `message`.
        // An id of another type gives no key, and its response is dropped.
        if (auto key = id_key(*id)) pending_->deliver(*key, std::move(message));
      }
      return out;
    case MessageKind::Request: out.kind = Inbound::Kind::Request; break;
    case MessageKind::Notification: out.kind = Inbound::Kind::Notification; break;
    case MessageKind::Other: out.kind = Inbound::Kind::Unreadable; return out;
  }
  out.message = std::move(message);
  return out;
}

bool Dispatcher::too_large(std::string_view prefix) {
  auto id = salvage_id(prefix);
  return id && pending_->fail(*id, too_large_);
}

}  // namespace uruz::jsonrpc
