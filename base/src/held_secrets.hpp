// The secret values the engine holds (provider API keys, OAuth client secrets and
// tokens, the values of credential headers and environment variables) and the mask
// that keeps them out of every text made from a peer's answer: error bodies,
// status texts, tool results and log lines. A value is in one process-wide table
// while a SecretHold on it lives; `mask_held_secrets` replaces each held value, and
// each form a peer may echo it in (form- or percent-encoded, JSON-escaped), with
// kSecretMask. Any thread may hold, release and mask.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace uruz {

class Error;

inline constexpr std::string_view kSecretMask = "***";

// Values shorter than this are not held: masking them would blank out ordinary
// words wherever they occur (and an empty or placeholder value guards nothing).
inline constexpr size_t kMinSecretBytes = 8;

namespace detail {
class HeldValue;
}

// Keeps values in the table until the last copy of the hold is gone. Copies share
// the values; an empty hold holds nothing.
class SecretHold {
 public:
  // Holds `value` and its echoed forms; a value shorter than kMinSecretBytes is
  // left out.
  void add(std::string_view value);
  // Holds the value of a header or environment variable whose name carries a
  // credential (is_credential_name), with the credential after a scheme word
  // ("Bearer <token>" holds the token too); other names hold nothing.
  void add_credential(std::string_view name, std::string_view value);
  void add(const SecretHold& other);

 private:
  std::vector<std::shared_ptr<const detail::HeldValue>> values_;
};

// Whether a header or environment variable of this name carries a credential: one
// of its words names one ("auth", "authorization", "oauth", "token", "key",
// "apikey", "secret", "password", "passwd", "pass", "credentials", "cookie", ...).
// Words are split at every byte that is no ASCII letter or digit and where a
// capital starts a new one ("apiKey"), ASCII case ignored: "X-Api-Key",
// "GITHUB_TOKEN" and "Proxy-Authorization" carry one, "GIT_AUTHOR_NAME",
// "KEYBOARD" and "TOKENIZERS_PARALLELISM" do not.
bool is_credential_name(std::string_view name);

// Where a text ends: where the peer's text ended, or at a cut, the rest unread or
// dropped. At a cut the start of a held value that ends the text is masked too,
// however short: the value may go on past the cut.
enum class TextEnd { Whole, Cut };

// `text` with each held value, in each of its forms, replaced by kSecretMask
// (neighbouring and overlapping matches become one mask). Linear in the text for
// each form held; costs one atomic load when nothing is held.
std::string mask_held_secrets(std::string text, TextEnd end = TextEnd::Whole);
// The error with its message and each cause masked.
Error mask_held_secrets(const Error& error);

// `mask_held_secrets`, and `secret` masked in each of its forms whatever its
// length, for the texts of an exchange that sent it: a secret shorter than
// kMinSecretBytes only where it stands alone (no ASCII letter or digit just before
// or after it), so that a short one does not blank the words it occurs in.
std::string mask_secret(std::string text, std::string_view secret, TextEnd end = TextEnd::Whole);
Error mask_secret(const Error& error, std::string_view secret);

// Whether any value is held: a log line is copied and masked only then.
bool any_secret_held();

}  // namespace uruz
