// What the document tests share: the files a writer script of tests/support makes
// once per test run, a parse's error text, and memory measured in a child process.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "document_parser/document_parser.hpp"
#include "support/temp_dir.hpp"

namespace uruz::testing {

// The directory `script` (make_pdfs.py, make_markup_docs.py, make_zip_docs.py)
// filled, given `group` as its second argument when there is one.
inline std::filesystem::path made_docs_dir(const std::string& script, const std::string& group = {}) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<TempDir>> dirs;
  std::lock_guard lock(mutex);
  auto& dir = dirs[script + " " + group];
  if (!dir) {
    dir = std::make_unique<TempDir>();
    const char* root = std::getenv("URUZ_SOURCE_DIR");
    std::string command =
        fmt::format("python3 '{}/tests/support/{}' '{}' {}", root ? root : ".", script, dir->path().string(), group);
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }
  return dir->path();
}

// page.html, page.rtf and the .eml messages (see make_markup_docs.py).
inline std::filesystem::path markup_docs_dir() { return made_docs_dir("make_markup_docs.py"); }

// The error of parsing `path`, ": " and its cause when it has one.
inline std::string parse_error(const DocumentParser& parser, const std::filesystem::path& path) {
  try {
    parser.parse_document(path);
  } catch (const DocumentParseError& e) {
    return std::string(e.what()) + (e.cause().empty() ? "" : ": " + e.cause());
  }
  return "(parsed)";
}

// What `run` did in a child process: the text it gave, and how far the child's
// resident memory rose above what it held when `run` began (its peak, in bytes).
// The child is forked: pages it shares with this process count for nothing.
struct ChildRun {
  std::string reply;
  long peak_growth = 0;
  bool exited = false;
};

inline long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  return -1;
}

inline ChildRun run_in_child(const std::function<std::string()>& run) {
  int out[2];
  ChildRun result;
  if (::pipe(out) != 0) return result;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    // The peak is set back to what is resident now.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long before = status_kib("VmRSS:");
    std::string reply = run();
    const long growth = (status_kib("VmHWM:") - before) * 1024;
    std::string message = std::to_string(growth) + "\n" + reply;
    size_t written = 0;
    while (written < message.size()) {
      ssize_t n = ::write(out[1], message.data() + written, message.size() - written);
      if (n <= 0) ::_exit(1);
      written += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  result.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  size_t nl = text.find('\n');
  if (nl == std::string::npos) return result;
  result.peak_growth = std::strtol(text.c_str(), nullptr, 10);
  result.reply = text.substr(nl + 1);
  return result;
}

}  // namespace uruz::testing
