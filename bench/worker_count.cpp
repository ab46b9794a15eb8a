// Prints how many workers a run would start here, as the program decides
// it (from the processors the process may use), for the whole-process
// benchmark to report beside its figures.
// Usage: worker_count    (run under taskset to ask for a processor set)
#include <cstdio>

#include "sample_ring.hpp"

int main() {
  std::printf("%d\n", static_cast<int>(workers_for_this_machine()));
  return 0;
}
