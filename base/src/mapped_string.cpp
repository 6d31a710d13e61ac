/*
 * Picks the heap or an anonymous mapping by size alone, so free_mapped must get the same byte
 * count as allocate_mapped did: nothing in the block tells which of the two made it.
 */
#include "mapped_string.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace uruz::detail {

namespace {
constexpr size_t kMappedFrom = size_t{64} * 1024;
}

void* allocate_mapped(size_t bytes) {
  if (bytes < kMappedFrom) {
    void* block = std::malloc(bytes);
    if (!block) throw std::bad_alloc();
    return block;
  }
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  return block;
}

void free_mapped(void* block, size_t bytes) noexcept {
  if (bytes < kMappedFrom) std::free(block);
  else ::munmap(block, bytes);
}

}  // namespace uruz::detail
