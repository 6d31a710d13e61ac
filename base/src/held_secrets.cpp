#include "held_secrets.hpp"

#include <array>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "error.hpp"
#include "url_encoding.hpp"

namespace uruz {

namespace {

// The forms held, each with the number of held values that give it. `forms` is a
// snapshot of the keys, replaced whole on every change, so that masking holds its
// own lock only to copy the pointer. (A mutex, not std::atomic<std::shared_ptr>:
// libstdc++ 12 guards that one with a lock bit ThreadSanitizer cannot see.)
struct Table {
  std::mutex mutex;
  std::map<std::string, size_t, std::less<>> counts;
  std::mutex forms_mutex;
  std::shared_ptr<const std::vector<std::string>> forms;
};

std::shared_ptr<const std::vector<std::string>> current_forms(Table& t) {
  std::lock_guard lock(t.forms_mutex);
  return t.forms;
}

Table& table() {
  static Table* t = new Table;
  return *t;
}

void publish(Table& t) {
  auto forms = std::make_shared<std::vector<std::string>>();
  forms->reserve(t.counts.size());
  for (const auto& [form, count] : t.counts) forms->push_back(form);
  std::lock_guard lock(t.forms_mutex);
  t.forms = std::move(forms);
}

constexpr std::string_view kLowerHex = "0123456789abcdef";

// The same encoding with lower-case hex digits, as some peers write it.
std::string with_lower_hex(std::string encoded) {
  for (size_t i = 0; i + 2 < encoded.size(); ++i) {
    if (encoded[i] != '%') continue;
    for (size_t j = i + 1; j <= i + 2; ++j)
      if (encoded[j] >= 'A' && encoded[j] <= 'F') encoded[j] = static_cast<char>(encoded[j] - 'A' + 'a');
    i += 2;
  }
  return encoded;
}

// The text inside a JSON string; `solidus` also escapes "/" as some writers do.
std::string json_escaped(std::string_view value, bool solidus) {
  std::string out;
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '/':
        if (solidus) out += '\\';
        out += '/';
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kLowerHex[c >> 4];
          out += kLowerHex[c & 0x0F];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// The value as it was sent and as a peer may quote it back: inside a JSON string,
// in a form body or a URL, with either case of hex digits.
std::set<std::string> echoed_forms(std::string_view value) {
  std::set<std::string> out{std::string(value), json_escaped(value, false), json_escaped(value, true)};
  for (std::string encoded : {form_encoded(value), percent_encoded(value)}) {
    out.insert(with_lower_hex(encoded));
    out.insert(std::move(encoded));
  }
  return out;
}

}  // namespace

namespace detail {

class HeldValue {
 public:
  explicit HeldValue(std::string_view value) : forms_(echoed_forms(value)) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    for (const auto& form : forms_) ++t.counts[form];
    publish(t);
  }
  ~HeldValue() {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    for (const auto& form : forms_) {
      auto it = t.counts.find(form);
      if (--it->second == 0) t.counts.erase(it);
    }
    publish(t);
  }
  HeldValue(const HeldValue&) = delete;
  HeldValue& operator=(const HeldValue&) = delete;

 private:
  std::set<std::string> forms_;
};

}  // namespace detail

void SecretHold::add(std::string_view value) {
  if (value.size() < kMinSecretBytes) return;
  values_.push_back(std::make_shared<const detail::HeldValue>(value));
}

void SecretHold::add_credential(std::string_view name, std::string_view value) {
  if (!is_credential_name(name)) return;
  add(value);
  // "Bearer <token>", "Basic <base64>", "token <value>": a peer may quote the
  // credential alone.
  const size_t blank = value.find(' ');
  if (blank == std::string_view::npos || blank == 0) return;
  for (unsigned char c : value.substr(0, blank))
    if (!std::isalnum(c) && c != '-') return;
  std::string_view credential = value.substr(blank);
  while (!credential.empty() && credential.front() == ' ') credential.remove_prefix(1);
  add(credential);
}

void SecretHold::add(const SecretHold& other) {
  values_.insert(values_.end(), other.values_.begin(), other.values_.end());
}

bool is_credential_name(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kWords = {"auth",     "token",  "key",        "secret",
                                                             "password", "passwd", "credential", "cookie"};
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view word : kWords)
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

std::string mask_held_secrets(std::string text) {
  const auto forms = current_forms(table());
  if (!forms || forms->empty() || text.size() < kMinSecretBytes) return text;
  // depth[i] counts the matches that begin at i minus those that end there; a byte
  // is masked while the running sum is positive. Each form is searched from the end
  // of its last match, so no byte is visited twice for one form.
  std::vector<int32_t> depth;
  for (const auto& form : *forms) {
    size_t from = 0;
    while (from + form.size() <= text.size()) {
      const void* hit = memmem(text.data() + from, text.size() - from, form.data(), form.size());
      if (!hit) break;
      const size_t at = static_cast<const char*>(hit) - text.data();
      if (depth.empty()) depth.assign(text.size() + 1, 0);
      ++depth[at];
      --depth[at + form.size()];
      from = at + form.size();
    }
  }
  if (depth.empty()) return text;
  std::string out;
  out.reserve(text.size());
  int32_t open = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool was_open = open > 0;
    open += depth[i];
    if (open > 0) {
      if (!was_open) out += kSecretMask;
    } else {
      out += text[i];
    }
  }
  return out;
}

Error mask_held_secrets(const Error& error) {
  std::vector<std::string> causes;
  causes.reserve(error.causes().size());
  for (const auto& cause : error.causes()) causes.push_back(mask_held_secrets(cause));
  return Error(mask_held_secrets(error.message()), std::move(causes));
}

}  // namespace uruz
