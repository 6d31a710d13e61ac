/*
 * Builds, converts and prints the errors. An Error keeps its chain of causes flat, outermost
 * first, so adding context only puts the old message in front of the list. A CodeError is made by
 * one factory per kind, which fills in the fields and then renders the display text once; what()
 * afterwards hands out the stored string. Error::from and CodeError::internal are the bridges
 * between the two types.
 */
#include "error.hpp"

#include <fmt/format.h>

namespace uruz {

Error::Error(std::string message, std::vector<std::string> causes)
    : message_(std::move(message)), causes_(std::move(causes)) {}

// The two types of this project are tried first because they hold their causes as data, or, for a
// CodeError without an inner error, as finished text. Any other exception is searched for one
// nested by std::throw_with_nested, and the recursion flattens the chain: A holding B holding C
// becomes message A with causes B, C.
Error Error::from(const std::exception& cause) {
  if (auto* error = dynamic_cast<const Error*>(&cause)) return *error;
  if (auto* code = dynamic_cast<const CodeError*>(&cause)) {
    if (code->inner()) return *code->inner();
    return Error(code->what());
  }
  std::vector<std::string> causes;
  try {
    // Does nothing when `cause` has nothing nested, which leaves `causes` empty.
    std::rethrow_if_nested(cause);
  } catch (const std::exception& nested) {
    Error inner = from(nested);
    causes.push_back(inner.message());
    causes.insert(causes.end(), inner.causes().begin(), inner.causes().end());
  } catch (...) {
    causes.emplace_back("unknown error");
  }
  return Error(cause.what(), std::move(causes));
}

// With message "b" and causes {"c"}, context("a") gives message "a" and causes {"b", "c"}. This
// error stays unchanged.
Error Error::context(std::string text) const {
  std::vector<std::string> causes;
  causes.reserve(causes_.size() + 1);
  causes.push_back(message_);
  causes.insert(causes.end(), causes_.begin(), causes_.end());
  return Error(std::move(text), std::move(causes));
}

std::string Error::long_text() const {
  std::string out = message_;
  for (const auto& cause : causes_) {
    out += ": ";
    out += cause;
  }
  return out;
}

std::string Error::diagnostic() const {
  std::string out = message_;
  if (causes_.empty()) return out;
  out += "\n\nCaused by:";
  // A single cause stands without a number; several are numbered from 0.
  if (causes_.size() == 1) {
    out += "\n    " + causes_[0];
  } else {
    for (size_t i = 0; i < causes_.size(); ++i) out += fmt::format("\n    {}: {}", i, causes_[i]);
  }
  return out;
}

JsonReadError::JsonReadError(std::string message, std::optional<Position> position) : message_(std::move(message)) {
  set_position(position);
}

// Rebuilds `text_` at once, because what() is noexcept and only returns a pointer into it. A
// pointer taken from what() earlier must not be used after this call.
void JsonReadError::set_position(std::optional<Position> position) {
  position_ = position;
  text_ = position_ ? fmt::format("{} at line {} column {}", message_, position_->line, position_->column) : message_;
}

// Leaves `display_` empty, so each factory has to call render() before it returns the error.
CodeError::CodeError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

CodeError CodeError::config(std::string text) {
  CodeError e(Kind::Config, std::move(text));
  e.render();
  return e;
}
CodeError CodeError::llm(std::string text) {
  CodeError e(Kind::Llm, std::move(text));
  e.render();
  return e;
}
CodeError CodeError::session(std::string text) {
  CodeError e(Kind::Session, std::move(text));
  e.render();
  return e;
}
CodeError CodeError::security(std::string text) {
  CodeError e(Kind::Security, std::move(text));
  e.render();
  return e;
}
CodeError CodeError::context(std::string text) {
  CodeError e(Kind::Context, std::move(text));
  e.render();
  return e;
}
CodeError CodeError::mcp(std::string text) {
  CodeError e(Kind::Mcp, std::move(text));
  e.render();
  return e;
}
CodeError CodeError::queue(std::string text) {
  CodeError e(Kind::Queue, std::move(text));
  e.render();
  return e;
}

// `tool_` must be set before render(), which puts it into the display text: "Tool error: <tool>:
// <message>".
CodeError CodeError::tool(std::string tool, std::string message) {
  CodeError e(Kind::Tool, std::move(message));
  e.tool_ = std::move(tool);
  e.render();
  return e;
}

CodeError CodeError::io(std::error_code code, std::string text) {
  // Without a text of its own the error takes the system's message for the code.
  CodeError e(Kind::Io, text.empty() ? code.message() : std::move(text));
  e.io_code_ = code;
  e.render();
  return e;
}

CodeError CodeError::serialization(const JsonReadError& error) {
  // what() rather than message(), so that the line and column stay in the text.
  CodeError e(Kind::Serialization, error.what());
  e.render();
  return e;
}

CodeError CodeError::internal(Error error) {
  // The text is taken before `error` is moved from. `text_` then holds the whole chain on one
  // line, while `inner_` keeps the causes apart for debug() and Error::from.
  CodeError e(Kind::Internal, error.long_text());
  e.inner_ = std::move(error);
  e.render();
  return e;
}

// Must run again after any change to `kind_`, `text_` or `tool_`, since what() doesn't look at
// them. Internal gets no prefix: the inner error's text stands by itself.
void CodeError::render() {
  switch (kind_) {
    case Kind::Config: display_ = "Config error: " + text_; break;
    case Kind::Llm: display_ = "LLM error: " + text_; break;
    case Kind::Tool: display_ = fmt::format("Tool error: {}: {}", tool_, text_); break;
    case Kind::Session: display_ = "Session error: " + text_; break;
    case Kind::Security: display_ = "Security error: " + text_; break;
    case Kind::Context: display_ = "Context error: " + text_; break;
    case Kind::Mcp: display_ = "MCP error: " + text_; break;
    case Kind::Queue: display_ = "Queue error: " + text_; break;
    case Kind::Io: display_ = "IO error: " + text_; break;
    case Kind::Serialization: display_ = "Serialization error: " + text_; break;
    case Kind::Internal: display_ = text_; break;
  }
}

const char* kind_name(CodeError::Kind kind) {
  switch (kind) {
    case CodeError::Kind::Config: return "Config";
    case CodeError::Kind::Llm: return "Llm";
    case CodeError::Kind::Tool: return "Tool";
    case CodeError::Kind::Session: return "Session";
    case CodeError::Kind::Security: return "Security";
    case CodeError::Kind::Context: return "Context";
    case CodeError::Kind::Mcp: return "Mcp";
    case CodeError::Kind::Queue: return "Queue";
    case CodeError::Kind::Io: return "Io";
    case CodeError::Kind::Serialization: return "Serialization";
    case CodeError::Kind::Internal: return "Internal";
  }
  return "Internal";
}

namespace {
// Wraps the text in double quotes and escapes quotes, backslashes, newlines, carriage returns and
// tabs, which keeps those from breaking the one-line form. Other bytes pass through as they are.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}
}  // namespace

std::string CodeError::debug() const {
  switch (kind_) {
    case Kind::Tool: return fmt::format("Tool {{ tool: {}, message: {} }}", quoted(tool_), quoted(text_));
    case Kind::Io: return fmt::format("Io({})", quoted(text_));
    case Kind::Serialization: return fmt::format("Serialization({})", quoted(text_));
    // The diagnostic goes in unquoted, so with causes this form spans several lines.
    case Kind::Internal: return fmt::format("Internal({})", inner_ ? inner_->diagnostic() : text_);
    default: return fmt::format("{}({})", kind_name(kind_), quoted(text_));
  }
}

bool CodeError::has_source() const {
  return kind_ == Kind::Io || kind_ == Kind::Serialization || kind_ == Kind::Internal;
}

// `error` must not be null, as std::rethrow_exception requires. The text is returned as a copy, so
// it outlives the exception.
std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace uruz
