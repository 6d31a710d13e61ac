// The receive loop of a line-framed connection (a child process's output): reads
// the pipe to its end through an 8192-byte buffer and hands each line, or the
// first bytes of a line past the framer's bound, to the transport's handler,
// waiting for the handler before it reads on.
#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/system/error_code.hpp>

#include "jsonrpc/line_framer.hpp"

namespace uruz::jsonrpc {

using LineHandler = std::function<boost::asio::awaitable<void>(LineFramer::Line)>;

// Returns what ended the output: boost::asio::error::eof at its end, else the
// read error. What follows the last line feed at the end of the output is handed
// over as the last line when it is one whole JSON text; otherwise it is the start
// of a message the end of the output cut off, and is dropped.
boost::asio::awaitable<boost::system::error_code> receive_lines(boost::asio::readable_pipe& pipe, LineFramer& framer,
                                                                const LineHandler& handler);

}  // namespace uruz::jsonrpc
