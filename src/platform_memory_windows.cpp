// Large blocks on Windows: plain aligned blocks from the C++ runtime. See
// platform_memory.hpp.
#include "platform_memory.hpp"

#include <new>

void* platform_allocate(size_t bytes) {
  return ::operator new (bytes, std::align_val_t{64}, std::nothrow);
}

void platform_free(void* block, size_t /*bytes*/) {
  ::operator delete (block, std::align_val_t{64});
}
