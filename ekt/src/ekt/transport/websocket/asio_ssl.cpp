// Compiles Asio's TLS layer once (the project builds Asio separately); the
// WebSocket transport is its only user.
#include <boost/asio/ssl/impl/src.hpp>
