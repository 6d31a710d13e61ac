// The documents pandoc and Python's email package write once per test run (see
// tests/support/make_markup_docs.py): page.html, page.rtf and the .eml messages.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace uruz::testing {

inline const std::filesystem::path& markup_docs_dir() {
  static TempDir dir;
  static std::once_flag once;
  std::call_once(once, [] {
    const char* root = std::getenv("URUZ_SOURCE_DIR");
    std::string script = std::string(root ? root : ".") + "/tests/support/make_markup_docs.py";
    std::string command = fmt::format("python3 '{}' '{}'", script, dir.path().string());
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  });
  return dir.path();
}

}  // namespace uruz::testing
