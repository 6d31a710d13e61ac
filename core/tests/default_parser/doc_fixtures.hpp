// What the document tests share: the files a writer script of tests/support makes
// once per test run, and a parse's error text.
#pragma once

#include <cstdlib>
#include <filesystem>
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

}  // namespace uruz::testing
