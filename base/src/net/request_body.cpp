#include "net/request_body.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace uruz {

namespace detail {

namespace {
constexpr size_t kMappedFrom = 64 * 1024;
}

void* allocate_body(size_t bytes) {
  if (bytes < kMappedFrom) {
    void* block = std::malloc(bytes);
    if (!block) throw std::bad_alloc();
    return block;
  }
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  return block;
}

void free_body(void* block, size_t bytes) noexcept {
  if (bytes < kMappedFrom) std::free(block);
  else ::munmap(block, bytes);
}

}  // namespace detail

namespace {
void append(BodyString& out, const std::string& text) { out.append(text.data(), text.size()); }
}  // namespace

BodyText json_body(const Json& value) {
  std::string text = to_text(value);
  return std::make_shared<const BodyString>(text.data(), text.size());
}

BodyText write_body_text(const Json& head, std::string_view list_key, size_t count,
                         const std::function<Json(size_t)>& element, size_t list_size_hint) {
  auto text = std::make_shared<BodyString>();
  BodyString& out = *text;
  // A quarter more than estimated leaves room for escapes.
  out.reserve(to_text(head).size() + list_size_hint + list_size_hint / 4);
  out += '{';
  bool first = true;
  // A `Json` object iterates in key order, the order `to_text` writes it in.
  for (auto it = head.begin(); it != head.end(); ++it) {
    if (!first) out += ',';
    first = false;
    append(out, to_text(Json(it.key())));
    out += ':';
    if (it.key() != list_key) {
      append(out, to_text(it.value()));
      continue;
    }
    out += '[';
    for (size_t i = 0; i < count; ++i) {
      if (i) out += ',';
      append(out, to_text(element(i)));
    }
    out += ']';
  }
  out += '}';
  return text;
}

}  // namespace uruz
