// Prints how many computing threads (the walker included) a run would
// start here, as the program decides it (from the processors the process
// may use), for the whole-process benchmark to report beside its figures.
// Usage: computing_threads    (run under taskset to ask for a processor set)
#include <cstdio>

#include "sample_ring.hpp"

int main() {
  std::printf("%d\n", static_cast<int>(computing_threads_for_this_machine()));
  return 0;
}
