/*
 * Puts the three values into one fixed error text, with the peer in single quotes.
 */
#include "jsonrpc/message_limit.hpp"

#include <fmt/format.h>

namespace uruz::jsonrpc {

std::string message_too_large(std::string_view protocol, std::string_view peer, size_t limit) {
  return fmt::format("{} message from '{}' exceeds {} bytes", protocol, peer, limit);
}

}  // namespace uruz::jsonrpc
