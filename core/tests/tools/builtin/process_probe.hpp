// Waits, in tests, for a process to be gone.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace uruz::testing {

// Whether the process is gone (or only a zombie waiting for its new parent).
inline bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // Read through the stream, which turns a read that fails because the process
  // vanished meanwhile (ESRCH) into an empty line; a bare istreambuf_iterator would
  // let the buffer's exception through.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Polls for the process to go; no timing is asserted, the bound only stops a hang.
inline bool becomes_gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace uruz::testing
