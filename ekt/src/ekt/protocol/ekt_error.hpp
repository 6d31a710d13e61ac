// The one error of the hook-server client: a kind and its text, displayed with the
// kind's fixed prefix ("Transport error: ...", "Timeout after 10000ms", ...).
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace uruz::ekt {

class EktError : public std::exception {
 public:
  enum class Kind {
    Transport,
    Protocol,
    Authentication,
    Timeout,
    InvalidEventType,
    InvalidDecision,
    Serialization,
    Io,
    ConnectionClosed,
    CapabilityNotSupported,
    Other
  };

  static EktError transport(std::string text) { return {Kind::Transport, std::move(text)}; }
  static EktError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
  static EktError authentication(std::string text) { return {Kind::Authentication, std::move(text)}; }
  static EktError timeout(uint64_t ms) { return {Kind::Timeout, std::to_string(ms)}; }
  static EktError invalid_event_type(std::string text) { return {Kind::InvalidEventType, std::move(text)}; }
  static EktError invalid_decision(std::string text) { return {Kind::InvalidDecision, std::move(text)}; }
  // `text` is the JSON reader's or writer's message.
  static EktError serialization(std::string text) { return {Kind::Serialization, std::move(text)}; }
  // `text` is the operating system's message.
  static EktError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static EktError connection_closed() { return {Kind::ConnectionClosed, {}}; }
  static EktError capability_not_supported(std::string text) { return {Kind::CapabilityNotSupported, std::move(text)}; }
  static EktError other(std::string text) { return {Kind::Other, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The text without its prefix (the milliseconds of a timeout).
  const std::string& detail() const { return detail_; }
  const char* what() const noexcept override { return display_.c_str(); }

 private:
  EktError(Kind kind, std::string detail);

  Kind kind_;
  std::string detail_;
  std::string display_;
};

}  // namespace uruz::ekt
