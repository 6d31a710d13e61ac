#include "jsonrpc/line_reader.hpp"

#include <array>
#include <string_view>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "json/json_node.hpp"

namespace uruz::jsonrpc {

namespace asio = boost::asio;

namespace {

// Whether `text` parses as one JSON text: a peer that exited in the middle of
// writing a message leaves less.
bool is_whole_json(std::string_view text) {
  try {
    parse_json(text);
  } catch (const JsonReadError&) {
    return false;
  }
  return true;
}

}  // namespace

asio::awaitable<boost::system::error_code> receive_lines(asio::readable_pipe& pipe, LineFramer& framer,
                                                         const LineHandler& handler) {
  std::array<char, 8192> chunk;
  while (true) {
    boost::system::error_code ec;
    const size_t n = co_await pipe.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::eof) {
        if (auto last = framer.rest(); last && is_whole_json(last->text)) co_await handler(*last);
      }
      co_return ec;
    }
    std::string_view rest(chunk.data(), n);
    while (auto line = framer.next(rest)) co_await handler(*line);
  }
}

}  // namespace uruz::jsonrpc
