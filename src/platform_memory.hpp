// Fresh memory from the system costs a page fault on the first write to each
// of its pages. Where the system can back a whole range with pages in one
// call, that is cheaper, and it can be done ahead of time by a thread that
// would otherwise wait.
#pragma once

#include <cstddef>

// Asks the system to back the whole pages within [begin, begin + bytes) with
// writable pages now. Only a hint: where the system cannot (other systems,
// older kernels, no memory to spare), the pages are faulted in on first write
// as usual. The contents are not changed.
void platform_prefault(void* begin, size_t bytes);
