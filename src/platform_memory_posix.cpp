// Large blocks over POSIX: mapped from the system, in transparent huge
// pages where the system has them (Linux). See platform_memory.hpp.
#include "platform_memory.hpp"

#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

#if defined(MADV_HUGEPAGE)
constexpr size_t HUGE_PAGE_BYTES = size_t{2} << 20;
#endif

// What the block takes of the address space: whole pages. Where the system
// has huge pages, the block starts on one, and those it fills are asked for
// as huge pages; the rest (the ring's job places after its slots) lies in
// ordinary pages, so that a small tail costs a 4 KiB fault, not a 2 MiB one.
size_t mapped_bytes(size_t bytes) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

// Fresh zeroed pages of our own, or nullptr.
void* map_pages(size_t bytes) {
  void* const mapping =
      mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return mapping == MAP_FAILED ? nullptr : mapping;
}

}  // namespace

// Straight from mmap, trimmed to the huge pages' alignment: quicker than
// posix_memalign for a block this size (docs/performance.md).
void* platform_allocate(size_t bytes) {
  const size_t mapped = mapped_bytes(bytes);
#if defined(MADV_HUGEPAGE)
  if (bytes >= HUGE_PAGE_BYTES) {
    // A huge page more than needed, so that a stretch starting on a huge
    // page lies within; the rest is given back.
    void* const mapping = map_pages(mapped + HUGE_PAGE_BYTES);
    if (mapping == nullptr) {
      return nullptr;
    }
    const auto start = reinterpret_cast<uintptr_t>(mapping);
    const uintptr_t aligned = (start + HUGE_PAGE_BYTES - 1) & ~(uintptr_t{HUGE_PAGE_BYTES} - 1);
    if (aligned > start) {
      munmap(mapping, aligned - start);
    }
    munmap(reinterpret_cast<void*>(aligned + mapped), start + HUGE_PAGE_BYTES - aligned);
    void* const block = reinterpret_cast<void*>(aligned);
    // Only a hint: where the system has huge pages off, or none to spare,
    // the block is backed by ordinary pages.
    madvise(block, bytes / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES, MADV_HUGEPAGE);
    return block;
  }
#endif
  return map_pages(mapped);
}

void platform_free(void* block, size_t bytes) {
  if (block != nullptr) {
    munmap(block, mapped_bytes(bytes));
  }
}
