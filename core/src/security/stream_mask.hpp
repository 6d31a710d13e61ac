// Masking for a text that goes out in pieces while it is made (a tool's streamed
// output, the text of a streamed answer): each piece is let out masked by the
// security provider, and only the end of what has arrived that may still grow
// into a match of one of the provider's detectors is held back, until the next
// piece or the end of the text shows what it is. What a run lets out this way
// reads as the provider's masking of the whole text; a held end longer than the
// provider's kLongestStreamedSecret goes on as though the text ended there. Work
// per piece is linear in the piece and what is held. A provider other than the
// default one, whose masking cannot be seen into, gets the whole text at its end.
// One task uses it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "security/default_provider.hpp"
#include "security/provider.hpp"

namespace uruz {

class StreamMask {
 public:
  explicit StreamMask(SecurityProviderPtr provider);

  // Takes the next piece (UTF-8); the masked text that may go out now, often empty.
  std::string push(std::string_view piece);
  // The masked rest, once the text is complete; the mask is then empty again.
  std::string finish();

 private:
  // One detector's replacement of its matches, done on its input as it arrives;
  // the detectors apply one after another, each to what the one before let out.
  class Stage {
   public:
    explicit Stage(const DefaultSecurityProvider::Masking& masking);
    // What may go out of the input so far with `piece` added, replaced; at the
    // `end` of the input all of it.
    std::string push(std::string_view piece, bool end);

   private:
    // The first place at or after `from` from which a match may still grow in
    // `text`, the input known so far.
    size_t growing_from(std::string_view text, size_t from) const;

    const DefaultSecurityProvider::Masking* masking_;
    int groups_;        // the match and the groups the rewrite refers to
    std::string text_;  // the byte before the held input (when any), then the held input
    size_t held_from_ = 0;
    bool match_ended_here_ = false;  // the last match replaced ended where the held input begins
    size_t arrived_ = 0;             // bytes added since the held input was last looked at
  };

  SecurityProviderPtr provider_;
  std::vector<Stage> stages_;
  bool whole_ = false;  // the provider's masking cannot be seen into
  std::string held_;    // then the text so far
  bool begun_ = false;  // a piece has come since the text began
};

}  // namespace uruz
