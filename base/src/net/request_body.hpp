// The body of a model request as compact JSON text, written without holding the
// conversation as one JSON value: each message is converted and written in turn,
// so a request costs its text and one message's value at a time. The text is
// shared, so that every attempt of a retried call sends it without a copy.
//
// A long text lives in pages mapped for it alone, returned to the system when the
// request is done: the heap of the worker thread that wrote it keeps no room the
// size of a conversation behind (each worker has a heap of its own, and a request
// may be written on any of them).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace uruz {

namespace detail {
void* allocate_body(size_t bytes);
void free_body(void* block, size_t bytes) noexcept;
}  // namespace detail

// Blocks of 64 KiB and more are mappings of their own; smaller ones come from the heap.
template <class T>
struct BodyAllocator {
  using value_type = T;
  BodyAllocator() = default;
  template <class U>
  BodyAllocator(const BodyAllocator<U>&) {}  // NOLINT: rebinding is implicit
  T* allocate(size_t n) { return static_cast<T*>(detail::allocate_body(n * sizeof(T))); }
  void deallocate(T* block, size_t n) noexcept { detail::free_body(block, n * sizeof(T)); }
  template <class U>
  bool operator==(const BodyAllocator<U>&) const {
    return true;
  }
};

using BodyString = std::basic_string<char, std::char_traits<char>, BodyAllocator<char>>;
using BodyText = std::shared_ptr<const BodyString>;

// The compact text of a whole value, for small bodies built as one value.
BodyText json_body(const Json& value);

// Appends the compact text of element `i` of a body's list onto `out`.
using ElementWriter = std::function<void(std::string& out, size_t i)>;

// `head` is the body without its list: an object whose member `list_key` is an
// empty array. The text is that of `head` with the array holding the texts
// `write_element` gives for 0 to `count - 1`: byte for byte what `to_text` gives
// for the whole value when each is the text of its element's value.
// `list_size_hint` estimates the list's text: the text is written into one buffer
// reserved up front, so a long conversation is not copied again as the text grows.
// `last_members`, when given, is the text of members whose keys sort after every
// key of `head` (",\"key\":value..."), written before the closing brace.
BodyText write_body_text(const Json& head, std::string_view list_key, size_t count, const ElementWriter& write_element,
                         size_t list_size_hint, std::string_view last_members = {});

}  // namespace uruz
