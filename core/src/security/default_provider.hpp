// The built-in security provider: eight fixed detectors of sensitive data (social
// security, e-mail and phone numbers, API keys, card numbers, cloud access keys,
// code-hosting tokens, JSON web tokens), optionally followed by custom ones, and a
// shared set of taint entries ("<detector>:<SHA-256 of the match>"; the matched
// text itself is never kept). Any thread; matching takes no lock.
#pragma once

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "security/provider.hpp"
#include "sync/rw_lock.hpp"

namespace re2 {
class RE2;
}

namespace uruz {

// One detector. The replacement of a match is the label between square brackets;
// "$1", "${1}", "${name}", "$name" in a label refer to the match's groups and "$$"
// is a dollar sign.
struct SensitivePattern {
  std::string name;
  std::shared_ptr<const re2::RE2> regex;  // may hold a compile error; see `valid`
  std::string label;

  // Compiles `pattern`; never fails.
  SensitivePattern(std::string name, std::string_view pattern, std::string label);
  // Compiles a detector the program relies on; an invalid one throws
  // std::logic_error("Invalid built-in regex pattern").
  static SensitivePattern builtin(std::string name, std::string_view pattern, std::string label);

  const std::string& pattern() const;
  bool valid() const;
  const std::string& error() const;
};

struct DefaultSecurityConfig {
  std::vector<SensitivePattern> custom_patterns;  // added after the built-in detectors
  bool taint_tracking = true;                     // taint_input records matches
  bool output_sanitizer = true;                   // sanitize_output masks matches
};

class DefaultSecurityProvider final : public SecurityProvider {
 public:
  using TaintSet = RwLock<std::set<std::string>>;

  // How one active detector masks: its expression, its label in the expression
  // library's rewrite form, and the expression of the ends of a text from which a
  // match may still grow as more of the text arrives (see growing_pattern.hpp;
  // null for a pattern whose syntax it does not read).
  struct Masking {
    std::shared_ptr<const re2::RE2> regex;
    std::string rewrite;
    std::shared_ptr<const re2::RE2> growing;
  };

  // The longest end of a streamed text held back for one detector. The detectors
  // for addresses, keys and tokens match text of any length; none of these is
  // longer than a request header may be (8 KiB, what web servers take), and a text
  // that arrives in pieces is masked as a whole up to there.
  static constexpr size_t kLongestStreamedSecret = size_t{8} * 1024;

  // Custom patterns that do not compile are skipped with a warning.
  static std::shared_ptr<DefaultSecurityProvider> with_config(DefaultSecurityConfig config);

  void taint_input(std::string_view text) override;
  std::string sanitize_output(std::string_view text) override;
  void wipe() override;
  // Adds no hooks.
  void register_hooks(HookEngine& engine) override;

  // The active detectors: the built-in ones in their fixed order, then the custom ones.
  const std::vector<SensitivePattern>& patterns() const { return patterns_; }
  // The shared taint entries.
  std::shared_ptr<TaintSet> tainted() const { return tainted_; }
  // What `sanitize_output` applies, in order: one per active detector, none when
  // `output_sanitizer` is off.
  const std::vector<Masking>& maskings() const { return maskings_; }

  explicit DefaultSecurityProvider(DefaultSecurityConfig config);

 private:
  DefaultSecurityConfig config_;
  std::vector<SensitivePattern> patterns_;
  std::vector<Masking> maskings_;
  std::shared_ptr<TaintSet> tainted_;
};

}  // namespace uruz
