// A session store that keeps one JSON file per session ("<id>.json", the id made
// safe for a file name) in a directory. Each operation opens the directory and
// reaches its files beneath that descriptor, following no link (a link in a
// session file's place is reported, never followed). A save writes a private
// (0600) temporary sibling, syncs it, renames it over the session file and syncs
// the directory, so a crash leaves the old or the new record whole; a failed save
// removes its temporary. No lock and no cache: every operation goes to the file
// system, on the blocking pool. Shared; any task.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "store/session_data.hpp"
#include "store/session_store.hpp"

namespace uruz {

class FileSessionStore final : public SessionStore {
 public:
  // Creates `dir` with its missing parents, each made 0700. Throws Error "Failed to
  // create session directory: {}".
  static boost::asio::awaitable<std::shared_ptr<FileSessionStore>> create(std::filesystem::path dir);

  // The session file of `id`: '/' and '\' become '_', then every ".." becomes "_".
  std::filesystem::path session_path(const std::string& id) const;
  // The name of that file in the store's directory.
  static std::string file_name(const std::string& id);
  const std::filesystem::path& dir() const { return dir_; }

  boost::asio::awaitable<void> save(SessionData data) override;
  // None only when the directory or the file does not exist; a file that cannot be
  // read, is not UTF-8 JSON of a record, or holds another session's id is an error.
  boost::asio::awaitable<std::optional<SessionData>> load(std::string id) override;
  // A file that does not exist is no error; one that cannot be removed is.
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
