// Masking for a text that goes out in pieces while it is made (a tool's streamed
// output, the text of a streamed answer): each piece is let out masked by the
// security provider, and the end of what has arrived is held back until it is
// known not to begin a secret that goes on in the next piece. What a run lets out
// this way reads as the provider's masking of the whole text. One task uses it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "security/provider.hpp"

namespace uruz {

class StreamMask {
 public:
  // The bytes at the end that are always held back: a secret that holds a blank
  // (a phone or card number with its blanks) is shorter.
  static constexpr size_t kHeldBack = 64;
  // Held back more than this, for want of a safe place to cut, the text goes out
  // all the same, but for the last kHeldBack bytes.
  static constexpr size_t kHeldMost = size_t{128} * 1024;

  explicit StreamMask(SecurityProviderPtr provider) : provider_(std::move(provider)) {}

  // Takes the next piece (UTF-8); the masked text that may go out now, often empty.
  std::string push(std::string_view piece);
  // The masked rest, once the text is complete; the mask is then empty again.
  std::string finish();

 private:
  // Whether masking the text before `cut` and after it apart gives what masking
  // them together gives, around the cut.
  bool cut_keeps_matches_whole(size_t cut) const;
  std::string take(size_t cut);

  SecurityProviderPtr provider_;
  std::string held_;
};

}  // namespace uruz
