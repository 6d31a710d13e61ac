// A directory under the system's temporary directory that tests fill with small
// files, directories and links; removed with everything in it at the end.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace uruz::testing {

class TempTree {
 public:
  TempTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "uruz-tree-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = std::filesystem::canonical(pattern).string();
  }
  ~TempTree() {
    // remove_all cannot reach into a chain deeper than the longest path; rm can.
    if (has_deep_chain_) [[maybe_unused]]
      int rc = std::system(("rm -rf '" + root_ + "'").c_str());
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& relative) const { return relative.empty() ? root_ : root_ + "/" + relative; }

  // Writes `content` to `relative`, making the directories above it.
  void write(const std::string& relative, const std::string& content) const {
    const std::filesystem::path target = path(relative);
    std::filesystem::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary);
    out << content;
  }
  void mkdir(const std::string& relative) const { std::filesystem::create_directories(path(relative)); }
  void symlink(const std::string& target, const std::string& relative) const {
    std::filesystem::create_directories(std::filesystem::path(path(relative)).parent_path());
    std::filesystem::create_symlink(target, path(relative));
  }

  // Makes a chain of directories below the root whose full path is longer than the
  // system accepts, so that opening its deepest levels fails even for the
  // superuser; made one level at a time relative to its parent.
  void make_overlong_chain() {
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY);
    const std::string level(200, 'd');
    for (int depth = 0; depth < 25 && fd >= 0; ++depth) {
      ::mkdirat(fd, level.c_str(), 0755);
      int next = ::openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
      ::close(fd);
      fd = next;
    }
    if (fd < 0) throw std::runtime_error("could not make the directory chain");
    ::close(fd);
    has_deep_chain_ = true;
  }

 private:
  bool has_deep_chain_ = false;
  std::string root_;
};

}  // namespace uruz::testing
