// A session store that keeps one JSON file per session ("<id>.json", the id made
// safe for a file name) in a directory, written through a temporary sibling that is
// moved over the target. No lock and no cache: every operation goes to the file
// system (on the blocking pool). Shared; any task.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "store/session_data.hpp"
#include "store/session_store.hpp"

namespace uruz {

class FileSessionStore final : public SessionStore {
 public:
  // Creates `dir` with its missing parents. Throws Error "Failed to create session
  // directory: {}".
  static boost::asio::awaitable<std::shared_ptr<FileSessionStore>> create(std::filesystem::path dir);

  // The session file of `id`: '/' and '\' become '_', then every ".." becomes "_".
  std::filesystem::path session_path(const std::string& id) const;
  const std::filesystem::path& dir() const { return dir_; }

  boost::asio::awaitable<void> save(SessionData data) override;
  boost::asio::awaitable<std::optional<SessionData>> load(std::string id) override;
  boost::asio::awaitable<void> remove(std::string id) override;
  boost::asio::awaitable<std::vector<std::string>> list() override;
  boost::asio::awaitable<bool> exists(std::string id) override;
  boost::asio::awaitable<void> health_check() override;
  std::string backend_name() const override { return "file"; }

 private:
  explicit FileSessionStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

}  // namespace uruz
