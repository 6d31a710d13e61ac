// Compiles Asio's implementation once for the whole project (separate compilation).
#include <boost/asio/impl/src.hpp>
