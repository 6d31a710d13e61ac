#include "jsonrpc/line_reader.hpp"

#include <array>
#include <string_view>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace uruz::jsonrpc {

namespace asio = boost::asio;

asio::awaitable<boost::system::error_code> receive_lines(asio::readable_pipe& pipe, LineFramer& framer,
                                                         const LineHandler& handler) {
  std::array<char, 8192> chunk;
  while (true) {
    boost::system::error_code ec;
    const size_t n = co_await pipe.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    // Bytes after the last line feed are a message cut off by the end of the
    // output (a peer that exited mid-write): they are dropped with the framer.
    if (ec) co_return ec;
    std::string_view rest(chunk.data(), n);
    while (auto line = framer.next(rest)) co_await handler(*line);
  }
}

}  // namespace uruz::jsonrpc
