#include "net/http_transport.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <thread>
#include <unordered_map>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include "net/content_decoding.hpp"
#include "runtime/runtime.hpp"

namespace uruz {

namespace {

constexpr const char* kThreadName = "rir-uruz-http";
// Chunks buffered between the transfer and a slow reader (curl hands over at most
// 16 KiB at a time) before the transfer is paused.
constexpr size_t kStreamCapacity = 16;
constexpr int kMaxRedirects = 10;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One awaiting caller, completed once from the I/O thread (or by cancellation):
// `resume` posts the result to the caller's executor.
template <class T>
struct Completion {
  using Resume = std::function<void(std::exception_ptr, std::optional<T>)>;
  explicit Completion(Resume r) : resume(std::move(r)) {}

  void finish(std::exception_ptr error, std::optional<T> value) {
    Resume r;
    {
      std::lock_guard lock(mutex);
      r.swap(resume);
    }
    if (r) r(error, std::move(value));
  }
  void fail(std::exception_ptr error) { finish(error, std::nullopt); }

  std::mutex mutex;
  Resume resume;
};

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin& o) const { return scheme == o.scheme && iequals(host, o.host) && port == o.port; }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

std::optional<Origin> origin_of(CURLU* url) {
  auto scheme = url_part(url, CURLUPART_SCHEME);
  auto host = url_part(url, CURLUPART_HOST);
  auto port = url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{*scheme, *host, *port};
}

struct RedirectTarget {
  std::string url;  // absolute
  std::string scheme;
  bool same_origin = false;
};

// Where a redirect from `base` to `location` leads, or nullopt when the location
// is no URL. Any scheme parses, so the caller can tell which one it names.
std::optional<RedirectTarget> redirect_target(const std::string& base, const std::string& location) {
  CURLU* url = curl_url();
  if (!url) return std::nullopt;
  std::optional<RedirectTarget> out;
  if (curl_url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK) {
    auto from = origin_of(url);
    if (curl_url_set(url, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
      auto to = origin_of(url);
      auto absolute = url_part(url, CURLUPART_URL);
      auto scheme = url_part(url, CURLUPART_SCHEME);
      if (absolute && scheme) out = RedirectTarget{*absolute, *scheme, from && to && *to == *from};
    }
  }
  curl_url_cleanup(url);
  return out;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool contains_token(std::string_view list, std::string_view token) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    if (iequals(trim(list.substr(start, comma - start)), token)) return true;
    start = comma + 1;
  }
  return false;
}

// An HTTP/1 answer whose body has neither a length nor chunked framing: it ends
// when the server closes the connection. (HTTP/2 frames every body.)
bool body_ends_at_close(CURL* easy, const HeaderList& headers) {
  long version = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
  if (version != CURL_HTTP_VERSION_1_0 && version != CURL_HTTP_VERSION_1_1) return false;
  if (find_header(headers, "content-length")) return false;
  auto encoding = find_header(headers, "transfer-encoding");
  return !(encoding && contains_token(*encoding, "chunked"));
}

}  // namespace

std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

// --- the I/O thread --------------------------------------------------------------

namespace {

struct Core;

struct Transfer {
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }

  Core* core = nullptr;  // alive while the transfer is on the I/O thread
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  HttpRequest request;
  bool streaming = false;
  char errbuf[CURL_ERROR_SIZE] = {};

  // The answer being read; reset when a redirect is followed.
  long status = 0;
  bool head_seen = false;
  HeaderList headers;
  std::string body;
  std::optional<std::string> redirect_to;
  int redirects = 0;
  // Set in the head: the transfer stops there, failing with this text (a redirect
  // the policy refuses) or having answered with the head alone.
  std::optional<std::string> failure;
  bool head_only = false;
  bool too_large = false;       // the body passed the request's bound
  bool error_body_cut = false;  // a failing answer's body passed max_error_body

  // The final answer's content codings, undone as its body arrives; a decoded
  // piece the stream had no room for yet; why the body did not decode.
  std::unique_ptr<ContentDecoding> decoding;
  std::optional<std::string> held;
  std::optional<std::string> decode_error;

  // A streamed success body.
  std::optional<runtime::Sender<StreamItem>> tx;
  std::optional<runtime::Receiver<StreamItem>> rx;
  std::atomic<bool> wants_room{false};  // set while the writer finds the channel full
  bool paused = false;                  // I/O thread: the transfer is paused by us
  bool stopped_by_reader = false;
  bool done = false;

  std::shared_ptr<Completion<HttpReply>> on_reply;
  std::shared_ptr<Completion<HttpStreamReply>> on_head;

  bool streams_body() const { return streaming && head_seen && status >= 200 && status < 300; }
  bool failing() const { return status < 200 || status > 299; }
  std::string error_text(CURLcode code) const {
    if (decode_error) return *decode_error;
    return errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  }
};

class TransferControl;

// The TCP connection a socket holds: local and peer port, 0 until connected.
struct SocketPorts {
  int local = 0;
  int peer = 0;
};

struct Core : std::enable_shared_from_this<Core> {
  explicit Core(HttpTransport::Settings s) : settings(std::move(s)) {}
  ~Core() {
    if (multi) curl_multi_cleanup(multi);
  }

  // Any thread: runs `command` on the I/O thread, which holds the core meanwhile;
  // commands posted after the thread ended are dropped with the core, so they
  // capture it by plain pointer.
  void post(std::function<void()> command) {
    {
      std::lock_guard lock(mutex);
      commands.push_back(std::move(command));
    }
    curl_multi_wakeup(multi);
  }

  void start_thread() {
    std::thread([self = shared_from_this()] { self->run(); }).detach();
  }

  // Acknowledges at once what arrived on the transfer's connection. A server that
  // writes an answer's head and body apart without TCP_NODELAY holds the body
  // until the head is acknowledged, and on a reused connection the kernel delays
  // that acknowledgement (some 40 ms) to send it with our next request.
  void acknowledge_at_once(CURL* easy);

  void run();
  void add(const std::shared_ptr<Transfer>& t);
  void restart(const std::shared_ptr<Transfer>& t);
  void finish(CURL* easy, CURLcode code);
  void cancel(const std::shared_ptr<Transfer>& t);
  void resume(const std::shared_ptr<Transfer>& t);
  void end_of_head(Transfer& t);

  HttpTransport::Settings settings;
  CURLM* multi = nullptr;
  std::mutex mutex;
  std::vector<std::function<void()>> commands;
  // I/O thread only.
  bool closing = false;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
  std::unordered_map<curl_socket_t, SocketPorts> tcp_sockets;  // I/O thread: open TCP sockets
};

class TransferControl final : public detail::StreamControl {
 public:
  TransferControl(std::shared_ptr<Core> core, std::weak_ptr<Transfer> transfer)
      : core_(std::move(core)), transfer_(std::move(transfer)) {}
  void made_room() override {
    auto t = transfer_.lock();
    if (t && t->wants_room.load(std::memory_order_acquire)) core_->post([core = core_.get(), t] { core->resume(t); });
  }
  void stop() override {
    core_->post([core = core_.get(), weak = transfer_] {
      if (auto t = weak.lock()) core->cancel(t);
    });
  }

 private:
  std::shared_ptr<Core> core_;
  std::weak_ptr<Transfer> transfer_;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    t.headers.clear();
    return n;
  }
  if (t.head_seen || t.redirect_to) return n;  // trailers, or the rest of a followed redirect
  if (trim(line).empty()) {
    t.core->acknowledge_at_once(t.easy);
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      t.status = code;
      t.core->end_of_head(t);
      if (t.failure || t.head_only) return 0;  // aborts the transfer
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    t.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return n;
}

enum class Taken { Yes, Full, Stop };

// One piece of the decoded body: kept, streamed, or the end of the transfer (a
// bound reached, the reader gone). Full: the stream has no room; the piece is not
// taken.
Taken take(Transfer& t, std::string_view piece) {
  if (!t.streams_body()) {
    const auto& max_error_body = t.request.max_error_body;
    if (t.failing() && max_error_body && t.body.size() + piece.size() > *max_error_body) {
      t.body.append(piece.substr(0, *max_error_body - t.body.size()));
      t.error_body_cut = true;
      return Taken::Stop;
    }
    if (t.request.max_body && t.body.size() + piece.size() > *t.request.max_body) {
      // An error body is kept cut for its message; a body to be read whole is not.
      if (t.streaming) t.body.append(piece.substr(0, *t.request.max_body - t.body.size()));
      else std::string().swap(t.body);
      t.too_large = true;
      return Taken::Stop;
    }
    t.body.append(piece);
    return Taken::Yes;
  }
  // Announce the wait before trying, so a reader that makes room after a failed
  // try always sees it and asks for the transfer to resume.
  t.wants_room.store(true, std::memory_order_release);
  if (t.tx->try_send(std::string(piece))) {
    t.wants_room.store(false, std::memory_order_release);
    return Taken::Yes;
  }
  if (t.tx->is_closed()) {
    t.stopped_by_reader = true;
    return Taken::Stop;
  }
  return Taken::Full;
}

// Hands on what the decoding gives of the bytes fed so far, until it needs more
// or the stream is full (the piece is held for later). False: the transfer stops.
bool pump(Transfer& t) {
  while (true) {
    std::string piece;
    if (t.held) {
      piece = std::move(*t.held);
      t.held.reset();
    } else {
      try {
        piece = t.decoding->next();
      } catch (const Error& e) {
        t.decode_error = e.message();
        return false;
      }
      if (piece.empty()) return true;
    }
    switch (take(t, piece)) {
      case Taken::Yes: break;
      case Taken::Stop: return false;
      case Taken::Full: t.held = std::move(piece); return true;
    }
  }
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t.redirect_to) return n;
  if (!t.decoding) {
    switch (take(t, std::string_view(data, n))) {
      case Taken::Yes: return n;
      case Taken::Stop: return 0;  // aborts the transfer
      case Taken::Full: break;
    }
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // A decoded piece still waits for room: these bytes wait with libcurl, which
  // hands them over again once the transfer resumes. So what waits is at most one
  // piece and one read of coded bytes, whatever they decode to.
  if (t.held) {
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t.decoding->feed(std::string_view(data, n));
  return pump(t) ? n : 0;
}

// The rest of a coded body once its transfer has ended: the piece held and what
// the last bytes decode to, sent as the reader takes them, then an error if the
// coded stream was cut.
asio::awaitable<void> drain(runtime::Sender<StreamItem> tx, std::unique_ptr<ContentDecoding> decoding,
                            std::optional<std::string> held) {
  // Items go through named locals (see the co_await rule in runtime/runtime.hpp).
  if (held) {
    StreamItem item(std::move(*held));
    if (!co_await tx.send_unless_closed(std::move(item))) co_return;
  }
  while (true) {
    std::string piece;
    std::optional<Error> failure;
    try {
      piece = decoding->next();
      if (piece.empty()) decoding->finish();
    } catch (const Error& e) {
      failure = Error("Stream error: " + e.message());
    }
    if (failure) {
      StreamItem item(std::move(*failure));
      co_await tx.send_unless_closed(std::move(item));
      co_return;
    }
    if (piece.empty()) co_return;
    StreamItem item(std::move(piece));
    if (!co_await tx.send_unless_closed(std::move(item))) co_return;
  }
}

void Core::end_of_head(Transfer& t) {
  if (is_redirect(t.status)) {
    if (auto location = find_header(t.headers, "location")) {
      auto target = redirect_target(t.request.url, *location);
      if (settings.redirects == RedirectPolicy::SameOrigin) {
        if (target && target->same_origin && t.redirects < kMaxRedirects) {
          t.redirect_to = std::move(target->url);
          return;
        }
      } else {
        if (!target) {
          t.failure = "Invalid redirect location: " + *location;
        } else if (target->scheme != "http" && target->scheme != "https") {
          t.failure = "Redirect to a URL that is not http or https: " + target->url;
        } else if (t.redirects >= kMaxRedirects) {
          t.failure = "Too many redirects (more than " + std::to_string(kMaxRedirects) + ")";
        } else {
          t.redirect_to = std::move(target->url);
        }
        return;
      }
    }
  }
  t.head_seen = true;
  std::vector<std::string> codings;
  for (const auto& [name, value] : t.headers)
    if (iequals(name, "content-encoding")) codings.push_back(value);
  t.decoding = ContentDecoding::for_codings(codings);
  if (t.streaming && !t.streams_body() && !t.request.read_error_body) {
    t.head_only = true;
    HttpStreamReply reply;
    reply.status = static_cast<uint16_t>(t.status);
    reply.headers = t.headers;
    t.on_head->finish(nullptr, std::move(reply));
    return;
  }
  if (t.streams_body()) {
    auto control = std::make_shared<TransferControl>(shared_from_this(), std::weak_ptr<Transfer>(active.at(t.easy)));
    HttpStreamReply reply;
    reply.status = static_cast<uint16_t>(t.status);
    reply.headers = t.headers;
    reply.body = ByteStream(std::move(*t.rx), std::move(control), body_ends_at_close(t.easy, t.headers));
    t.rx.reset();
    t.on_head->finish(nullptr, std::move(reply));
  }
}

// libcurl's sockets, made and closed here so that the core knows its TCP ones.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd >= 0 && address->socktype == SOCK_STREAM && (address->family == AF_INET || address->family == AF_INET6))
    static_cast<Core*>(user)->tcp_sockets.emplace(fd, SocketPorts{});
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int close_socket(void* user, curl_socket_t fd) {
  static_cast<Core*>(user)->tcp_sockets.erase(fd);
  return ::close(fd);
}

int port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

void Core::acknowledge_at_once(CURL* easy) {
  long local = 0, peer = 0;
  if (curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &local) != CURLE_OK || local <= 0) return;
  if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &peer) != CURLE_OK) return;
  for (auto& [fd, ports] : tcp_sockets) {
    if (ports.local == 0) {
      sockaddr_storage address{};
      socklen_t size = sizeof address;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) ports.local = port_of(address);
      size = sizeof address;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) ports.peer = port_of(address);
      else ports.local = 0;  // not connected yet
    }
    if (ports.local != local || ports.peer != peer) continue;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    return;
  }
}

void Core::add(const std::shared_ptr<Transfer>& t) {
  CURL* easy = curl_easy_init();
  if (!easy) {
    auto error = std::make_exception_ptr(HttpSendError("Failed to create a transfer handle"));
    if (t->on_reply) t->on_reply->fail(error);
    if (t->on_head) t->on_head->fail(error);
    return;
  }
  t->easy = easy;
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  // The codings are undone here, not by libcurl, whose decoders take a stream cut
  // short for a whole one and keep what a paused transfer decodes in memory.
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, ContentDecoding::kAccepted);
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
  if (settings.connect_timeout)
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout->count()));

  const auto& method = t->request.method;
  if (method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    const auto& body = t->request.body;
    if (method == "POST" || (body && !body->empty())) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body ? body->data() : "");
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
    }
  }

  auto append = [&](const std::string& name, const std::string& value) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  };
  for (const auto& [name, value] : settings.default_headers)
    if (!find_header(t->request.headers, name)) append(name, value);
  for (const auto& [name, value] : t->request.headers) append(name, value);
  // No "Expect: 100-continue" round trip for large bodies.
  t->header_list = curl_slist_append(t->header_list, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->header_list);

  if (t->streaming) {
    auto [tx, rx] = runtime::channel<StreamItem>(kStreamCapacity);
    t->tx.emplace(std::move(tx));
    t->rx.emplace(std::move(rx));
  }
  restart(t);
}

void Core::restart(const std::shared_ptr<Transfer>& t) {
  t->status = 0;
  t->head_seen = false;
  t->headers.clear();
  t->body.clear();
  t->decoding.reset();
  t->held.reset();
  t->decode_error.reset();
  t->errbuf[0] = '\0';
  curl_easy_setopt(t->easy, CURLOPT_URL, t->request.url.c_str());
  active[t->easy] = t;
  if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
    active.erase(t->easy);
    t->done = true;
    auto error = std::make_exception_ptr(HttpSendError("Failed to start the transfer"));
    if (t->on_reply) t->on_reply->fail(error);
    if (t->on_head) t->on_head->fail(error);
  }
}

void Core::finish(CURL* easy, CURLcode code) {
  auto it = active.find(easy);
  if (it == active.end()) return;
  std::shared_ptr<Transfer> t = std::move(it->second);
  active.erase(it);
  curl_multi_remove_handle(multi, easy);

  if (t->redirect_to) {
    t->request.url = std::move(*t->redirect_to);
    t->redirect_to.reset();
    ++t->redirects;
    restart(t);
    return;
  }
  t->done = true;
  if (t->failure || t->head_only) {
    t->tx.reset();
    if (t->failure) {
      auto error = std::make_exception_ptr(HttpSendError(*t->failure));
      if (t->on_reply) t->on_reply->fail(error);
      if (t->on_head) t->on_head->fail(error);
    }
    return;
  }

  // A body whose coded stream was cut ends in an error like a lost connection.
  if (code == CURLE_OK && t->decoding && !t->streams_body()) {
    try {
      t->decoding->finish();
    } catch (const Error& e) {
      t->decode_error = e.message();
      code = CURLE_WRITE_ERROR;
    }
  }
  if (!t->streaming) {
    if (t->too_large) {
      t->on_reply->fail(
          std::make_exception_ptr(HttpBodyTooLarge("Body exceeds " + std::to_string(*t->request.max_body) + " bytes")));
    } else if (code == CURLE_OK || t->error_body_cut) {
      HttpReply reply{static_cast<uint16_t>(t->status), std::move(t->headers), std::move(t->body)};
      reply.body_cut = t->error_body_cut;
      t->on_reply->finish(nullptr, std::move(reply));
    } else if (!t->head_seen) {
      t->on_reply->fail(std::make_exception_ptr(HttpSendError(t->error_text(code))));
    } else {
      t->on_reply->fail(std::make_exception_ptr(Error(t->error_text(code))));
    }
    return;
  }

  if (!t->head_seen) {
    t->on_head->fail(std::make_exception_ptr(HttpSendError(t->error_text(code))));
    return;
  }
  if (!t->streams_body()) {
    HttpStreamReply reply;
    reply.status = static_cast<uint16_t>(t->status);
    reply.headers = std::move(t->headers);
    if (code == CURLE_OK || t->too_large || t->error_body_cut) reply.error_body = std::move(t->body);
    reply.error_body_cut = t->too_large || t->error_body_cut;
    t->on_head->finish(nullptr, std::move(reply));
    return;
  }
  // The body stream ends here; a transport failure is its last item.
  auto tx = std::move(*t->tx);
  t->tx.reset();
  if (code != CURLE_OK && !t->stopped_by_reader) {
    runtime::spawn([](runtime::Sender<StreamItem> tx, Error error) -> asio::awaitable<void> {
      co_await tx.send_unless_closed(StreamItem(std::move(error)));
    }(std::move(tx), Error("Stream error: " + t->error_text(code))));
  } else if (code == CURLE_OK && t->decoding) {
    runtime::spawn(drain(std::move(tx), std::move(t->decoding), std::move(t->held)));
  }
}

void Core::cancel(const std::shared_ptr<Transfer>& t) {
  if (t->done) return;
  auto it = t->easy ? active.find(t->easy) : active.end();
  if (it != active.end() && it->second == t) {
    active.erase(it);
    curl_multi_remove_handle(multi, t->easy);
  }
  t->done = true;
  t->tx.reset();
  auto aborted = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
  if (t->on_reply) t->on_reply->fail(aborted);
  if (t->on_head) t->on_head->fail(aborted);
}

void Core::resume(const std::shared_ptr<Transfer>& t) {
  if (t->done) return;
  if (t->held) {
    if (!pump(*t)) {
      finish(t->easy, CURLE_WRITE_ERROR);
      return;
    }
    if (t->held) return;
  }
  if (!t->paused) return;
  t->paused = false;
  // May call the write callback at once, which may pause again.
  curl_easy_pause(t->easy, CURLPAUSE_CONT);
}

void Core::run() {
  pthread_setname_np(pthread_self(), kThreadName);
  while (true) {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex);
      batch.swap(commands);
    }
    for (auto& command : batch) command();
    batch.clear();
    if (closing && active.empty()) {
      std::lock_guard lock(mutex);
      if (commands.empty()) break;
      continue;
    }
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left))
      if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  // Transfers left behind hold the core; nothing else runs on it from here on.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>>().swap(active);
}

template <class T>
asio::awaitable<T> await_transfer(std::shared_ptr<Core> core, std::shared_ptr<Transfer> t,
                                  std::shared_ptr<Completion<T>> Transfer::*slot) {
  auto executor = co_await asio::this_coro::executor;
  // A named initiation (see the co_await rule in runtime/runtime.hpp).
  auto initiate = [core, t, executor, slot](auto handler) {
    auto cancel_slot = asio::get_associated_cancellation_slot(handler);
    auto handler_executor = asio::get_associated_executor(handler, executor);
    using Handler = decltype(handler);
    auto shared = std::make_shared<Handler>(std::move(handler));
    (*t).*slot =
        std::make_shared<Completion<T>>([shared, handler_executor](std::exception_ptr error, std::optional<T> value) {
          asio::post(handler_executor, [shared, error, value = std::move(value)]() mutable {
            std::move (*shared)(error, std::move(value));
          });
        });
    if (cancel_slot.is_connected()) {
      cancel_slot.assign([core, weak = std::weak_ptr<Transfer>(t)](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        core->post([core = core.get(), weak] {
          if (auto t = weak.lock()) core->cancel(t);
        });
      });
    }
    core->post([core = core.get(), t] { core->add(t); });
  };
  std::optional<T> result =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<T>)>(
          initiate, asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace

// --- the public side -------------------------------------------------------------

struct HttpTransport::Engine {
  std::shared_ptr<Core> core;
  ~Engine() {
    core->post([core = core.get()] { core->closing = true; });
  }
};

HttpTransport::HttpTransport(Settings settings) {
  global_init();
  auto core = std::make_shared<Core>(std::move(settings));
  core->multi = curl_multi_init();
  if (!core->multi) throw Error("Failed to create the libcurl multi handle");
  core->start_thread();
  engine_ = std::make_shared<Engine>();
  engine_->core = std::move(core);
}

asio::awaitable<HttpReply> HttpTransport::send(HttpRequest request) const {
  auto engine = engine_;
  auto t = std::make_shared<Transfer>();
  t->core = engine->core.get();
  t->request = std::move(request);
  // Arguments go through named locals (see the co_await rule in runtime/runtime.hpp).
  std::shared_ptr<Core> core = engine->core;
  HttpReply reply = co_await await_transfer<HttpReply>(std::move(core), std::move(t), &Transfer::on_reply);
  co_return reply;
}

asio::awaitable<HttpStreamReply> HttpTransport::send_streaming(HttpRequest request) const {
  auto engine = engine_;
  auto t = std::make_shared<Transfer>();
  t->core = engine->core.get();
  t->request = std::move(request);
  t->streaming = true;
  std::shared_ptr<Core> core = engine->core;
  HttpStreamReply reply = co_await await_transfer<HttpStreamReply>(std::move(core), std::move(t), &Transfer::on_head);
  co_return reply;
}

ByteStream::ByteStream(runtime::Receiver<StreamItem> items, std::shared_ptr<detail::StreamControl> control,
                       bool ends_at_close)
    : items_(std::move(items)), control_(std::move(control)), ends_at_close_(ends_at_close) {}

ByteStream& ByteStream::operator=(ByteStream&& other) noexcept {
  if (this != &other) {
    if (control_) control_->stop();
    items_ = std::move(other.items_);
    control_ = std::move(other.control_);
    ends_at_close_ = other.ends_at_close_;
  }
  return *this;
}

ByteStream::~ByteStream() {
  items_.close();
  if (control_) control_->stop();
}

asio::awaitable<std::optional<StreamItem>> ByteStream::next() {
  auto item = co_await items_.recv();
  if (control_) control_->made_room();
  co_return item;
}

}  // namespace uruz
