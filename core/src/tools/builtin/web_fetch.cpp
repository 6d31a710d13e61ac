#include "tools/builtin/web_fetch.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "default_parser/html_markdown.hpp"
#include "default_parser/html_text.hpp"
#include "net/http_status.hpp"
#include "net/http_transport.hpp"
#include "runtime/time.hpp"
#include "text/charset.hpp"
#include "tools/builtin/args.hpp"
#include "tools/builtin/schema.hpp"

namespace uruz {

namespace {

constexpr uint64_t kMaxBody = 5'242'880;
constexpr uint64_t kDefaultFetchTimeout = 30;
constexpr uint64_t kMaxFetchTimeout = 120;
constexpr size_t kTextWidth = 120;
constexpr const char* kUserAgent = "rir-uruz/0.7";
constexpr const char* kTimedOut = "operation timed out";

// A client for one call: redirects to any http or https URL (it carries no
// credentials), its user agent; a client with no settings when that cannot be
// built.
HttpTransport call_client() {
  HttpTransport::Settings settings;
  settings.default_headers = {{"User-Agent", kUserAgent}};
  settings.redirects = RedirectPolicy::AnyHttpUrl;
  try {
    return HttpTransport(std::move(settings));
  } catch (const Error&) {
    HttpTransport::Settings fallback;
    fallback.redirects = RedirectPolicy::AnyHttpUrl;
    return HttpTransport(std::move(fallback));
  }
}

// The content type as text when every byte is a tab or visible ASCII or a blank;
// otherwise (or when absent) empty.
std::string content_type(const HeaderList& headers) {
  auto value = find_header(headers, "content-type");
  if (!value) return {};
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
  return *value;
}

struct Fetched {
  std::optional<std::string> failure;
  std::string content_type;
  std::string body;
};

// The request and the body read, bounded; `head_in` tells a time-out that the
// head had arrived.
asio::awaitable<Fetched> fetch(std::string url, std::shared_ptr<bool> head_in) {
  HttpTransport client = call_client();
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.read_error_body = false;
  HttpStreamReply reply;
  try {
    reply = co_await client.send_streaming(std::move(request));
  } catch (const Error& e) {
    co_return Fetched{fmt::format("Failed to fetch URL {}: {}", url, e.message()), {}, {}};
  }
  *head_in = true;
  if (reply.status < 200 || reply.status > 299)
    co_return Fetched{fmt::format("HTTP {} for URL: {}", status_text(reply.status), url), {}, {}};

  Fetched out;
  out.content_type = content_type(reply.headers);
  while (auto item = co_await reply.body.next()) {
    if (auto* error = std::get_if<Error>(&*item)) {
      std::string text = error->message();
      if (text.starts_with("Stream error: ")) text.erase(0, 14);
      out.failure = fmt::format("Failed to read response body: {}", text);
      co_return out;
    }
    out.body += std::get<std::string>(*item);
    // Given up at once: what arrived so far is the length reported.
    if (out.body.size() > kMaxBody) {
      out.failure = fmt::format("Response too large: {} bytes (max: {} bytes)", out.body.size(), kMaxBody);
      co_return out;
    }
  }
  co_return out;
}

std::string text_of_html(const std::string& html) {
  try {
    return html_to_text(html, kTextWidth, kMaxBody);
  } catch (const std::exception&) {
    return "[failed to parse HTML]";
  }
}

}  // namespace

uint64_t web_fetch_timeout(const Json& args) {
  return std::min(tool_args::whole_number_arg(args, "timeout").value_or(kDefaultFetchTimeout), kMaxFetchTimeout);
}

std::string WebFetchTool::name() const { return "web_fetch"; }

std::string WebFetchTool::description() const {
  return "Fetch content from a URL and convert to text or markdown. Supports HTML to Markdown conversion. 5MB "
         "response size limit. Configurable timeout (max 120 seconds).";
}

Json WebFetchTool::parameters() const {
  Json schema = tool_schema::object(
      {{"url", "string",
        "Required. The URL to fetch content from. Must start with http:// or https://. Always provide this exact "
        "field name: 'url'."},
       {"format", "string", "Optional. Output format. Default: markdown."},
       {"timeout", "integer", "Optional. Timeout in seconds. Default: 30. Maximum: 120."}},
      {"url"},
      Json::array({Json{{"url", "https://example.com/docs"}},
                   Json{{"url", "https://example.com/docs"}, {"format", "text"}, {"timeout", 15}}}));
  schema["properties"]["format"]["enum"] = Json::array({"markdown", "text", "html"});
  return schema;
}

asio::awaitable<ToolOutput> WebFetchTool::execute(Json args, ToolContext /*ctx*/) {
  auto url = tool_args::string_arg(args, "url");
  if (!url) co_return ToolOutput::error(tool_args::required_text("url"));
  if (!url->starts_with("http://") && !url->starts_with("https://"))
    co_return ToolOutput::error("URL must start with http:// or https://");
  std::string format = tool_args::string_arg(args, "format").value_or("markdown");
  const uint64_t timeout = web_fetch_timeout(args);

  // The whole exchange, body included, runs under the time-out; 0 is spent at once.
  auto head_in = std::make_shared<bool>(false);
  std::optional<Fetched> fetched;
  if (timeout > 0) {
    auto op = fetch(*url, head_in);
    fetched = co_await runtime::timeout(std::chrono::seconds(timeout), std::move(op));
  }
  if (!fetched) {
    co_return ToolOutput::error(*head_in ? fmt::format("Failed to read response body: {}", kTimedOut)
                                         : fmt::format("Failed to fetch URL {}: {}", *url, kTimedOut));
  }
  if (fetched->failure) co_return ToolOutput::error(std::move(*fetched->failure));

  std::string body = text::decode_fetched_body(fetched->body, fetched->content_type);
  const bool is_html = fetched->content_type.find("text/html") != std::string::npos;
  if (format == "html" || !is_html) co_return ToolOutput::ok(std::move(body));
  if (format == "text") co_return ToolOutput::ok(text_of_html(body));
  std::optional<std::string> markdown;
  try {
    // The converted text is held to the body's bound: what a page's markup
    // repeats (a list's indentation, a table's empty cells) cannot grow it.
    markdown = html_to_markdown(body, kMaxBody);
  } catch (const std::exception&) {
    markdown.reset();
  }
  if (!markdown) co_return ToolOutput::ok(text_of_html(body));
  co_return ToolOutput::ok(std::move(*markdown));
}

}  // namespace uruz
