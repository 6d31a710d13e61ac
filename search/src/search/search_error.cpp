/*
 * Builds each kind of failure through its own factory, since the constructor is private. A factory
 * with an argument formats the message before it moves that argument into the detail; in the other
 * order the message would be made from a moved-from string.
 */
#include "search/search_error.hpp"

#include <fmt/format.h>

namespace uruz::search {

SearchError SearchError::http(std::string cause) {
  std::string message = fmt::format("HTTP request failed: {}", cause);
  return SearchError(Kind::Http, std::move(cause), std::move(message));
}

SearchError SearchError::parse(std::string text) {
  std::string message = fmt::format("Failed to parse response: {}", text);
  return SearchError(Kind::Parse, std::move(text), std::move(message));
}

// Only the engine's name becomes the detail; the end of the suspension survives in the message
// alone.
SearchError SearchError::engine_suspended(std::string engine, std::string until) {
  std::string message = fmt::format("Engine '{}' is suspended until {}", engine, until);
  return SearchError(Kind::EngineSuspended, std::move(engine), std::move(message));
}

SearchError SearchError::timeout() { return SearchError(Kind::Timeout, {}, "Search timeout exceeded"); }

SearchError SearchError::no_engines() { return SearchError(Kind::NoEngines, {}, "No search engines configured"); }

SearchError SearchError::invalid_query(std::string text) {
  std::string message = fmt::format("Invalid query: {}", text);
  return SearchError(Kind::InvalidQuery, std::move(text), std::move(message));
}

SearchError SearchError::url_parse(std::string cause) {
  std::string message = fmt::format("URL parsing error: {}", cause);
  return SearchError(Kind::UrlParse, std::move(cause), std::move(message));
}

SearchError SearchError::browser(std::string text) {
  std::string message = fmt::format("Browser error: {}", text);
  return SearchError(Kind::Browser, std::move(text), std::move(message));
}

SearchError SearchError::other(std::string text) {
  // A copy, not a move, because the same words are needed a second time as the detail.
  std::string message = text;
  return SearchError(Kind::Other, std::move(text), std::move(message));
}

}  // namespace uruz::search
