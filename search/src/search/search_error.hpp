// Every failure of the web meta-search library: a kind and the text it shows. The
// search front fails only with `NoEngines` and `InvalidQuery`; engines fail with
// `Http` (fetching, decoding an answer) and `Parse` (an unusable result page).
#pragma once

#include <exception>
#include <string>

namespace uruz::search {

class SearchError : public std::exception {
 public:
  enum class Kind { Http, Parse, EngineSuspended, Timeout, NoEngines, InvalidQuery, UrlParse, Browser, Other };

  // "HTTP request failed: {cause}", with the HTTP client's error text.
  static SearchError http(std::string cause);
  // "Failed to parse response: {text}".
  static SearchError parse(std::string text);
  // "Engine '{engine}' is suspended until {until}".
  static SearchError engine_suspended(std::string engine, std::string until);
  // "Search timeout exceeded".
  static SearchError timeout();
  // "No search engines configured".
  static SearchError no_engines();
  // "Invalid query: {text}".
  static SearchError invalid_query(std::string text);
  // "URL parsing error: {cause}".
  static SearchError url_parse(std::string cause);
  // "Browser error: {text}".
  static SearchError browser(std::string text);
  // The text alone.
  static SearchError other(std::string text);

  Kind kind() const { return kind_; }
  // What the kind carries (the cause or text; empty for kinds that carry nothing).
  const std::string& detail() const { return detail_; }
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }

 private:
  SearchError(Kind kind, std::string detail, std::string message)
      : kind_(kind), detail_(std::move(detail)), message_(std::move(message)) {}

  Kind kind_;
  std::string detail_;
  std::string message_;
};

}  // namespace uruz::search
