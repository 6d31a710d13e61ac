// A string whose long text lives in pages mapped for it alone, returned to the
// system when it is freed: the heap of the thread that wrote it keeps no room the
// size of the text behind (each worker thread has a heap of its own). For request
// bodies and what they are written from. Any thread, as std::string.
#pragma once

#include <cstddef>
#include <string>

namespace uruz {

namespace detail {
void* allocate_mapped(size_t bytes);
void free_mapped(void* block, size_t bytes) noexcept;
}  // namespace detail

// Blocks of 64 KiB and more are mappings of their own; smaller ones come from the heap.
template <class T>
struct MappedAllocator {
  using value_type = T;
  MappedAllocator() = default;
  template <class U>
  MappedAllocator(const MappedAllocator<U>&) {}  // NOLINT: rebinding is implicit
  T* allocate(size_t n) { return static_cast<T*>(detail::allocate_mapped(n * sizeof(T))); }
  void deallocate(T* block, size_t n) noexcept { detail::free_mapped(block, n * sizeof(T)); }
  template <class U>
  bool operator==(const MappedAllocator<U>&) const {
    return true;
  }
};

using MappedString = std::basic_string<char, std::char_traits<char>, MappedAllocator<char>>;

}  // namespace uruz
