// The engine's two error types.
//
// `Error` is the general error of the inner layers (model clients, tools): a message
// with a chain of causes, to which callers add context as "Failed to <action>".
// `CodeError` is the error of the public operations, one of eleven variants, each
// with its fixed display text. Both are exceptions and may cross threads.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace uruz {

class Error : public std::exception {
 public:
  explicit Error(std::string message, std::vector<std::string> causes = {});

  // Takes the text of any exception as the message; a nested Error or CodeError
  // brings its own causes along.
  static Error from(const std::exception& cause);

  // A new error whose message is `text` and whose causes are this error's message
  // followed by its causes.
  Error context(std::string text) const;

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // "outer: cause1: cause2".
  std::string long_text() const;
  // The outer message, a blank line, "Caused by:" and the causes one per line.
  std::string diagnostic() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

// An error of reading JSON: a message and, when read from text, the line and column
// (counted from 1 and 0) at which the reader stood.
class JsonReadError : public std::exception {
 public:
  struct Position {
    size_t line = 1;
    size_t column = 0;
  };

  explicit JsonReadError(std::string message, std::optional<Position> position = std::nullopt);

  const std::string& message() const { return message_; }
  const std::optional<Position>& position() const { return position_; }
  // Moves the error to another place in the text (only when it came from text).
  void set_position(std::optional<Position> position);

  // The message, then " at line L column C" when there is a position.
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string message_;
  std::optional<Position> position_;
  std::string text_;
};

class CodeError : public std::exception {
 public:
  enum class Kind { Config, Llm, Tool, Session, Security, Context, Mcp, Queue, Io, Serialization, Internal };

  static CodeError config(std::string text);
  static CodeError llm(std::string text);
  static CodeError tool(std::string tool, std::string message);
  static CodeError session(std::string text);
  static CodeError security(std::string text);
  static CodeError context(std::string text);
  static CodeError mcp(std::string text);
  static CodeError queue(std::string text);
  static CodeError io(std::error_code code, std::string text = {});
  static CodeError serialization(const JsonReadError& error);
  static CodeError internal(Error error);

  Kind kind() const { return kind_; }
  // The payload text: the variant's text, the tool error's message, the inner error's text.
  const std::string& text() const { return text_; }
  const std::string& tool_name() const { return tool_; }
  // The I/O error of an `Io` error.
  std::error_code io_code() const { return io_code_; }
  // The general error of an `Internal` error.
  const std::optional<Error>& inner() const { return inner_; }

  // The display text ("Config error: ..." and so on).
  const char* what() const noexcept override { return display_.c_str(); }
  // The variant name and its payload, as `Config("text")`.
  std::string debug() const;
  // Whether the variant carries an underlying error (Io, Serialization, Internal).
  bool has_source() const;

 private:
  CodeError(Kind kind, std::string text);
  void render();

  Kind kind_;
  std::string text_;
  std::string tool_;
  std::error_code io_code_;
  std::optional<Error> inner_;
  std::string display_;
};

// The variant's name as the diagnostic form writes it ("Config", "Llm", ...).
const char* kind_name(CodeError::Kind kind);

// The text of a caught exception: its what(), or "unknown error" for one that is
// not a std::exception.
std::string exception_text(const std::exception_ptr& error);

}  // namespace uruz
