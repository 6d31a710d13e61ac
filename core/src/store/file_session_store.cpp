#include "store/file_session_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "error.hpp"
#include "log.hpp"
#include "runtime/runtime.hpp"

namespace uruz {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int code) { return std::system_category().message(code); }

void write_atomically(const fs::path& target, const fs::path& tmp, const std::string& text, const std::string& id) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw Error(errno_text(errno)).context(fmt::format("Failed to create temp file: {}", tmp.string()));
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      throw Error(errno_text(code)).context(fmt::format("Failed to write session data: {}", id));
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int code = errno;
    ::close(fd);
    throw Error(errno_text(code)).context(fmt::format("Failed to sync session file: {}", id));
  }
  ::close(fd);
  if (::rename(tmp.c_str(), target.c_str()) != 0)
    throw Error(errno_text(errno)).context(fmt::format("Failed to rename session file: {}", id));
}

bool status_ok(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

}  // namespace

boost::asio::awaitable<std::shared_ptr<FileSessionStore>> FileSessionStore::create(fs::path dir) {
  auto make = [dir] {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw Error(ec.message()).context(fmt::format("Failed to create session directory: {}", dir.string()));
  };
  co_await runtime::spawn_blocking(std::move(make));
  co_return std::shared_ptr<FileSessionStore>(new FileSessionStore(std::move(dir)));
}

fs::path FileSessionStore::session_path(const std::string& id) const {
  std::string safe = id;
  for (char& c : safe)
    if (c == '/' || c == '\\') c = '_';
  std::string out;
  for (size_t i = 0; i < safe.size();) {
    if (safe.compare(i, 2, "..") == 0) {
      out += '_';
      i += 2;
    } else {
      out += safe[i++];
    }
  }
  return dir_ / (out + ".json");
}

boost::asio::awaitable<void> FileSessionStore::save(SessionData data) {
  fs::path target = session_path(data.id);
  std::string text;
  try {
    text = session_data_to_text(data);
  } catch (const std::exception& error) {
    throw Error::from(error).context(fmt::format("Failed to serialize session: {}", data.id));
  }
  auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  fs::path tmp = target;
  tmp.replace_extension(fmt::format("json.{}.{}.tmp", nanos, ::getpid()));
  std::string id = data.id;
  auto job = [target, tmp, text = std::move(text), id] { write_atomically(target, tmp, text, id); };
  co_await runtime::spawn_blocking(std::move(job));
  log::debug("Saved session {} to {}", id, target.string());
}

boost::asio::awaitable<std::optional<SessionData>> FileSessionStore::load(std::string id) {
  fs::path path = session_path(id);
  if (!status_ok(path)) co_return std::nullopt;
  auto job = [path]() -> SessionData {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    if (in) buffer << in.rdbuf();
    if (!in) throw Error(errno_text(errno)).context(fmt::format("Failed to read session file: {}", path.string()));
    try {
      return session_data_from_text(buffer.str());
    } catch (const std::exception& error) {
      throw Error::from(error).context(fmt::format("Failed to parse session file: {}", path.string()));
    }
  };
  SessionData data = co_await runtime::spawn_blocking(std::move(job));
  log::debug("Loaded session {} from {}", id, path.string());
  co_return data;
}

boost::asio::awaitable<void> FileSessionStore::remove(std::string id) {
  fs::path path = session_path(id);
  if (!status_ok(path)) co_return;
  auto job = [path] {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) throw Error(ec.message()).context(fmt::format("Failed to delete session file: {}", path.string()));
  };
  co_await runtime::spawn_blocking(std::move(job));
  log::debug("Deleted session {} from {}", id, path.string());
}

boost::asio::awaitable<std::vector<std::string>> FileSessionStore::list() {
  fs::path dir = dir_;
  auto job = [dir] {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) throw Error(ec.message()).context(fmt::format("Failed to read session directory: {}", dir.string()));
    std::vector<std::string> ids;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) throw Error(ec.message());
      const fs::path& name = it->path().filename();
      if (name.extension() == ".json") ids.push_back(name.stem().string());
    }
    if (ec) throw Error(ec.message());
    return ids;
  };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

boost::asio::awaitable<bool> FileSessionStore::exists(std::string id) { co_return status_ok(session_path(id)); }

boost::asio::awaitable<void> FileSessionStore::health_check() {
  fs::path dir = dir_;
  auto job = [dir] {
    fs::path probe = dir / ".health_check";
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    out << "ok";
    out.close();
    if (!out) throw Error(fmt::format("Store directory not writable: {}", dir.string()));
    std::error_code ec;
    fs::remove(probe, ec);
  };
  co_await runtime::spawn_blocking(std::move(job));
}

}  // namespace uruz
