// Large blocks: transparent huge pages on Linux, plain aligned blocks
// elsewhere.
#include "platform_memory.hpp"

#include <new>

#if defined(__linux__)
#include <sys/mman.h>

#include <cstdlib>

namespace {

constexpr size_t HUGE_PAGE_BYTES = size_t{2} << 20;

}  // namespace

void* platform_allocate(size_t bytes) {
  if (bytes < HUGE_PAGE_BYTES) {
    return std::aligned_alloc(64, (bytes + 63) / 64 * 64);
  }
  const size_t rounded = (bytes + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
  void* const block = std::aligned_alloc(HUGE_PAGE_BYTES, rounded);
  if (block != nullptr) {
    // Only a hint: where the system has huge pages off, or none to spare,
    // the block is backed by ordinary pages.
    madvise(block, rounded, MADV_HUGEPAGE);
  }
  return block;
}

void platform_free(void* block) { std::free(block); }

#else

void* platform_allocate(size_t bytes) {
  return ::operator new (bytes, std::align_val_t{64}, std::nothrow);
}

void platform_free(void* block) { ::operator delete (block, std::align_val_t{64}); }

#endif
