// The run's work: compute the siren into the buffer and store it as a wave
// file, with the two side by side where the build allows.
#pragma once

#include "siren.hpp"
#include "wave_file.hpp"

// Fills the buffer with the siren (when it has samples) and saves it to path.
// With the fast synthesis path the samples are computed on two other threads
// while this one writes each part of the file as soon as it is ready; the
// file is the same either way. Returns 1 on success, or 0 with *error filled
// as by save_wave_file. The buffer is no longer in use when this returns.
int render_and_save_siren(const SirenSettings& settings, SampleBuffer& buffer, const char* path,
                          WaveFileError* error);
