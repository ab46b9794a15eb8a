// Memory for the ring between synthesis and writer, from the system.
#pragma once

#include <cstddef>

// A block of bytes, aligned to a cache line, or nullptr when it cannot be
// had. Where the system offers large pages (Linux's transparent huge pages),
// a block of 2 MiB or more starts on one and the whole large pages it fills
// are asked for in them, what is left after those in ordinary pages: each
// fresh page costs a page fault on first use, and one large page costs one
// fault where 4 KiB pages cost 512 (see docs/performance.md).
void* platform_allocate(size_t bytes);

// Returns a block from platform_allocate of that many bytes (nullptr does
// nothing).
void platform_free(void* block, size_t bytes);
