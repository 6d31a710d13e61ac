/*
 * Filters and masks log lines, writes them to standard error and copies them to the registered
 * captures. All of it rests on one shared `State`, built on first use, which reads the threshold
 * from the environment just once. Captures add and remove themselves under the state's mutex, and
 * `capture_count` lets `write` skip that lock when there are none.
 */
#include "log.hpp"

#include <algorithm>
#include <cstdlib>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "held_secrets.hpp"

namespace uruz::log {

namespace {

struct State {
  std::shared_ptr<spdlog::logger> logger;
  Level threshold = Level::Warn;
  std::mutex mutex;
  std::vector<LogCapture*> captures;
  std::atomic<size_t> capture_count{0};
};

Level level_from_env() {
  const char* env = std::getenv("RIR_URUZ_LOG");
  if (!env) return Level::Warn;
  std::string v(env);
  if (v == "debug" || v == "trace") return Level::Debug;
  if (v == "info") return Level::Info;
  if (v == "error") return Level::Error;
  return Level::Warn;
}

State& state() {
  // Allocated and never deleted, so the state outlives static objects destroyed at exit.
  static State* s = [] {
    auto* st = new State;
    st->logger = std::make_shared<spdlog::logger>("rir_uruz", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    st->logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %l %v", spdlog::pattern_time_type::utc);
    st->logger->set_level(spdlog::level::trace);
    st->threshold = level_from_env();
    return st;
  }();
  return *s;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

}  // namespace

bool enabled(Level level) {
  State& s = state();
  // A live capture enables every level, so lines below the threshold are still formatted for it.
  return level >= s.threshold || s.capture_count.load(std::memory_order_relaxed) > 0;
}

void write(Level level, std::string_view line) {
  State& s = state();
  // Lines quote peers' answers (bodies, events, a server's standard error).
  std::string masked;
  std::string_view text = line;
  if (any_secret_held()) {
    masked = mask_held_secrets(std::string(line));
    text = masked;
  }
  if (s.capture_count.load(std::memory_order_relaxed) > 0) {
    // Holding this lock keeps each capture alive while it is used, as its destructor needs the
    // same lock to unregister. The capture's own lock is taken inside it, so code holding that one
    // must not log.
    std::lock_guard lock(s.mutex);
    for (auto* capture : s.captures) capture->add(level, text);
  }
  // The text is passed as an argument, so braces in it are not read as a format.
  if (level >= s.threshold) s.logger->log(to_spdlog(level), "{}", text);
}

LogCapture::LogCapture() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.captures.push_back(this);
  s.capture_count.fetch_add(1);
}

LogCapture::~LogCapture() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.captures.erase(std::remove(s.captures.begin(), s.captures.end(), this), s.captures.end());
  s.capture_count.fetch_sub(1);
}

void LogCapture::add(Level level, std::string_view text) {
  std::lock_guard lock(mutex_);
  lines_.push_back(Line{level, std::string(text)});
}

std::vector<LogCapture::Line> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool LogCapture::contains(Level level, std::string_view text) const {
  std::lock_guard lock(mutex_);
  for (const auto& line : lines_)
    if (line.level == level && line.text.find(text) != std::string::npos) return true;
  return false;
}

std::vector<std::string> LogCapture::texts(Level level) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& line : lines_)
    if (line.level == level) out.push_back(line.text);
  return out;
}

}  // namespace uruz::log
