// Test fixture: one of the local test servers of tests/support (a Python program)
// as a child process on 127.0.0.1. Starting it waits for the port it prints; it
// answers JSON commands, one line each way, over its standard streams. Destroying
// it closes its input and waits for it to end. One test thread uses it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace uruz::testing {

class ServerProcess {
 public:
  // `script`: the program's file name in tests/support; `args` follow it.
  explicit ServerProcess(std::string_view script, std::vector<std::string> args = {});
  // The script's path.
  static std::string script_path(std::string_view script);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}" followed by `path`.
  std::string url(std::string_view path = "") const;

  // Sends one command and returns its answer; an answer with "error" throws.
  Json command(const Json& cmd);
  // Calls `read` until `ready` holds for its value, and returns that; fails the
  // test after `limit` and returns the last value.
  Json wait_until(const std::function<Json()>& read, const std::function<bool(const Json&)>& ready,
                  std::chrono::seconds limit);

  // The value of a recorded request's header (case-insensitive name), or "".
  static std::string header(const Json& request, std::string_view name);

 private:
  std::string read_line();

  std::string name_;
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
  uint16_t port_ = 0;
};

}  // namespace uruz::testing
