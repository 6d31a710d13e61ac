// The engine's log: structured lines with fixed English messages at debug, info,
// warn and error. Lines go to standard error at warn and above unless the
// environment variable RIR_URUZ_LOG names another level. Every line has the
// secrets the engine holds masked (held_secrets.hpp). Tests capture lines with
// LogCapture.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace spdlog {
class logger;
}

namespace uruz::log {

enum class Level { Debug, Info, Warn, Error };

void write(Level level, std::string_view text);
bool enabled(Level level);

template <class... A>
void debug(fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Debug)) write(Level::Debug, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Info)) write(Level::Info, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Warn)) write(Level::Warn, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void error(fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Error)) write(Level::Error, fmt::format(f, std::forward<A>(a)...));
}

// While alive, records every line at every level (besides the usual output).
class LogCapture {
 public:
  struct Line {
    Level level;
    std::string text;
  };
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const;
  // Whether some line at `level` contains `text`.
  bool contains(Level level, std::string_view text) const;
  std::vector<std::string> texts(Level level) const;

 private:
  friend void write(Level, std::string_view);
  void add(Level level, std::string_view text);
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace uruz::log
