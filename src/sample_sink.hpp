// Where samples made in pieces go, in order: one call, append these
// samples. The maker of the samples (the ring) calls it and knows nothing
// else of what is behind it (the wave writer).
#pragma once

#include <cstdint>

struct SampleSink {
  // Appends count samples; 1 on success, 0 on failure (the sink keeps its
  // own error).
  int (*append)(void* context, const int16_t* samples, int64_t count);
  void* context;
};
