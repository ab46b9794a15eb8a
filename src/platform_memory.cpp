// Large blocks: on POSIX systems from posix_memalign, in transparent huge
// pages where the system has them (Linux); elsewhere plain aligned blocks.
#include "platform_memory.hpp"

#include <new>

#if defined(__unix__) || defined(__APPLE__)
#include <stdlib.h>
#include <sys/mman.h>

namespace {

constexpr size_t CACHE_LINE_BYTES = 64;

void* aligned_block(size_t alignment, size_t bytes) {
  void* block = nullptr;
  return posix_memalign(&block, alignment, bytes) == 0 ? block : nullptr;
}

}  // namespace

void* platform_allocate(size_t bytes) {
#if defined(MADV_HUGEPAGE)
  constexpr size_t HUGE_PAGE_BYTES = size_t{2} << 20;
  if (bytes >= HUGE_PAGE_BYTES) {
    const size_t rounded = (bytes + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
    void* const block = aligned_block(HUGE_PAGE_BYTES, rounded);
    if (block != nullptr) {
      // Only a hint: where the system has huge pages off, or none to spare,
      // the block is backed by ordinary pages.
      madvise(block, rounded, MADV_HUGEPAGE);
    }
    return block;
  }
#endif
  return aligned_block(CACHE_LINE_BYTES, bytes);
}

void platform_free(void* block) { free(block); }

#else

void* platform_allocate(size_t bytes) {
  return ::operator new (bytes, std::align_val_t{64}, std::nothrow);
}

void platform_free(void* block) { ::operator delete (block, std::align_val_t{64}); }

#endif
