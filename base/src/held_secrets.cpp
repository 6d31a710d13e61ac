#include "held_secrets.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <iterator>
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
  // The number of forms in `forms`, read without a lock.
  std::atomic<size_t> form_count{0};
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
  const size_t count = forms->size();
  std::lock_guard lock(t.forms_mutex);
  t.forms = std::move(forms);
  t.form_count.store(count, std::memory_order_release);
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

// The text inside a JSON string, as the JSON writer makes it (json/ stands on the
// files here, so it cannot be called; the tests hold the two to one text);
// `solidus` also escapes "/" as some writers do.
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

bool word_byte(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether no letter or digit stands just before or after the `size` bytes at `at`.
bool stands_alone(std::string_view text, size_t at, size_t size) {
  return (at == 0 || !word_byte(text[at - 1])) && (at + size == text.size() || !word_byte(text[at + size]));
}

// The length of the longest start of `form`, shorter than the form, that ends
// `text` (when `alone`, one that follows no letter or digit); 0 for none. The
// borders of the form's starts (Knuth-Morris-Pratt) over the last bytes of the
// text: linear in the form.
size_t start_at_end(std::string_view text, std::string_view form, bool alone) {
  if (form.size() < 2 || text.empty()) return 0;
  std::vector<size_t> border(form.size(), 0);
  for (size_t i = 1, k = 0; i < form.size(); ++i) {
    while (k > 0 && form[i] != form[k]) k = border[k - 1];
    if (form[i] == form[k]) ++k;
    border[i] = k;
  }
  size_t k = 0;
  for (char c : text.substr(text.size() - std::min(text.size(), form.size() - 1))) {
    while (k > 0 && c != form[k]) k = border[k - 1];
    if (c == form[k]) ++k;
  }
  while (alone && k > 0 && k < text.size() && word_byte(text[text.size() - k - 1])) k = border[k - 1];
  return k;
}

// The bytes of one text that masks cover: depth[i] counts the matches that begin
// at i minus those that end there; a byte is covered while the running sum is
// positive.
class Cover {
 public:
  explicit Cover(std::string_view text) : text_(text) {}

  // Covers each place of `form` (when `alone`, each that stands alone), and at a
  // cut its start that ends the text. Each form is searched from the end of its
  // last match, so no byte is visited twice for one form; past a place that does
  // not stand alone, from its next byte, which visits a byte at most as many times
  // as a short value's form has bytes.
  void find(std::string_view form, bool alone, TextEnd end) {
    size_t from = 0;
    while (from + form.size() <= text_.size()) {
      const void* hit = memmem(text_.data() + from, text_.size() - from, form.data(), form.size());
      if (!hit) break;
      const size_t at = static_cast<const char*>(hit) - text_.data();
      if (alone && !stands_alone(text_, at, form.size())) {
        from = at + 1;
        continue;
      }
      cover(at, form.size());
      from = at + form.size();
    }
    if (end == TextEnd::Cut)
      if (const size_t start = start_at_end(text_, form, alone)) cover(text_.size() - start, start);
  }

  // The text with each covered run replaced by kSecretMask.
  std::string masked(std::string text) const {
    if (depth_.empty()) return text;
    std::string out;
    out.reserve(text.size());
    int32_t open = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      const bool was_open = open > 0;
      open += depth_[i];
      if (open > 0) {
        if (!was_open) out += kSecretMask;
      } else {
        out += text[i];
      }
    }
    return out;
  }

 private:
  void cover(size_t at, size_t size) {
    if (depth_.empty()) depth_.assign(text_.size() + 1, 0);
    ++depth_[at];
    --depth_[at + size];
  }

  std::string_view text_;
  std::vector<int32_t> depth_;
};

// `text` with the held forms masked, and those of `own` (standing alone when it is
// short).
std::string masked_text(std::string text, std::string_view own, TextEnd end) {
  const bool held = any_secret_held();
  if (!held && own.empty()) return text;
  const size_t shortest = own.empty() ? kMinSecretBytes : std::min(kMinSecretBytes, own.size());
  if (end == TextEnd::Whole && text.size() < shortest) return text;
  Cover cover(text);
  if (held)
    if (const auto forms = current_forms(table()))
      for (const auto& form : *forms) cover.find(form, false, end);
  if (!own.empty())
    for (const auto& form : echoed_forms(own)) cover.find(form, own.size() < kMinSecretBytes, end);
  return cover.masked(std::move(text));
}

template <class Mask>
Error masked_error(const Error& error, Mask mask) {
  std::vector<std::string> causes;
  causes.reserve(error.causes().size());
  for (const auto& cause : error.causes()) causes.push_back(mask(cause));
  return Error(mask(error.message()), std::move(causes));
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
  // Whole words: a word inside another names no credential ("GIT_AUTHOR_NAME",
  // "KEYBOARD", "MONKEYPATCH", "BYPASS_CACHE"). The compounds written as one word
  // are words of their own ("APIKEY", "NGROK_AUTHTOKEN"). Left out: "tokens", a
  // count more often than not ("MAX_TOKENS"), and "pwd", the working directory.
  static constexpr std::string_view kWords[] = {
      "auth",        "authorization", "authentication", "oauth",       "token",     "authtoken",
      "accesstoken", "key",           "keys",           "apikey",      "accesskey", "secretkey",
      "privatekey",  "secret",        "secrets",        "password",    "passwords", "passwd",
      "pass",        "passphrase",    "credential",     "credentials", "cookie",    "cookies"};
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  std::string word;
  auto credential = [&] {
    const bool found = !word.empty() && std::find(std::begin(kWords), std::end(kWords), word) != std::end(kWords);
    word.clear();
    return found;
  };
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!word_byte(static_cast<unsigned char>(c))) {
      if (credential()) return true;
      continue;
    }
    // A capital after a small letter or a digit starts a word ("apiKey"), as one
    // before a small letter does after capitals ("APIKey").
    const char before = i > 0 ? name[i - 1] : '\0';
    const bool starts = upper(c) && (lower(before) || (before >= '0' && before <= '9') ||
                                     (upper(before) && i + 1 < name.size() && lower(name[i + 1])));
    if (starts && credential()) return true;
    word += upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return credential();
}

std::string mask_held_secrets(std::string text, TextEnd end) { return masked_text(std::move(text), {}, end); }

Error mask_held_secrets(const Error& error) {
  return masked_error(error, [](const std::string& text) { return mask_held_secrets(text); });
}

std::string mask_secret(std::string text, std::string_view secret, TextEnd end) {
  return masked_text(std::move(text), secret, end);
}

Error mask_secret(const Error& error, std::string_view secret) {
  return masked_error(error, [secret](const std::string& text) { return mask_secret(text, secret); });
}

bool any_secret_held() { return table().form_count.load(std::memory_order_acquire) > 0; }

}  // namespace uruz
