// Undoing the content codings of an answer's body (its Content-Encoding) as the
// body arrives: gzip, deflate and br, nested up to five deep. The decoded body
// comes out in pieces of at most 16 KiB whatever the ratio of the coding, so a
// reader that bounds what it keeps bounds what decoding makes; and a coded stream
// the body stops inside of is an error, not a shorter body. One transfer's;
// one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace uruz {

class ContentDecoding {
 public:
  // The codings asked for with each request (Accept-Encoding).
  static constexpr const char* kAccepted = "gzip, deflate, br";
  // The most a piece of the decoded body holds.
  static constexpr size_t kPiece = size_t{16} * 1024;

  // The decoding of a body sent with these Content-Encoding values (in the order
  // of the headers), or nullptr when it is sent as it is (none, or "identity").
  // A coding nobody knows, or more than five, fails at the body's first byte.
  static std::unique_ptr<ContentDecoding> for_codings(const std::vector<std::string>& values);

  ~ContentDecoding();
  ContentDecoding(const ContentDecoding&) = delete;
  ContentDecoding& operator=(const ContentDecoding&) = delete;

  // Takes the next bytes of the body as sent, once every piece of what came
  // before has been taken (`next` gave an empty piece).
  void feed(std::string_view bytes);

  // The next piece of the decoded body; empty when all that was fed is decoded.
  // Throws Error when the body does not decode.
  std::string next();

  // Throws Error when the body ended inside a coded stream (a cut stream), once
  // every piece has been taken. A body of no bytes at all is no cut.
  void finish() const;

  class Stage;

 private:
  ContentDecoding();

  struct Level;
  std::string pull(size_t level);

  std::vector<std::unique_ptr<Level>> levels_;  // the first undoes the last coding applied
  std::string failure_;                         // set: the body cannot be decoded at all
  bool fed_ = false;
};

}  // namespace uruz
