// Fetches one web page for an engine. Implementations serve concurrent fetches.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

namespace uruz::search {

class PageFetcher {
 public:
  virtual ~PageFetcher() = default;
  // The body of the answer to a GET of `url`, as UTF-8 text. Fails with
  // SearchError `Http`, also for an answer whose status is outside 200..299;
  // cancelling the wait abandons the transfer.
  virtual boost::asio::awaitable<std::string> fetch(std::string url) const = 0;
};

}  // namespace uruz::search
