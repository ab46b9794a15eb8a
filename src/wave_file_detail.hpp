// The wave writer's entry point for the tests and checks, kept out of its
// face (wave_file.hpp): a whole file at once.
#pragma once

#include <cstdint>

#include "wave_file.hpp"

namespace detail {

// Writes a whole file at once, header then samples, through a WaveWriter
// (the program streams through one). Returns 1 on success, or 0 with
// *error filled and nothing left behind, as WaveWriter does.
int save_wave_file(const char* path, const int16_t* samples, int64_t sample_count,
                   WaveFileError* error);

}  // namespace detail
