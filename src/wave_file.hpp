// Stores 16-bit mono samples as a RIFF/WAVE file of uncompressed PCM:
// a 44-byte header followed by the samples.
#pragma once

#include <array>
#include <cstdint>

inline constexpr int WAVE_HEADER_SIZE = 44;

// The most samples whose sizes still fit the header's 32-bit RIFF size field
// (2 x count + 36 <= 0xFFFFFFFF).
inline constexpr int32_t MAX_WAVE_SAMPLE_COUNT = 2147483629;

using WaveHeader = std::array<uint8_t, WAVE_HEADER_SIZE>;

// The header for sample_count samples, 0 <= sample_count <=
// MAX_WAVE_SAMPLE_COUNT: 1 channel, 44,100 samples per second, 16 bits.
WaveHeader build_wave_header(int32_t sample_count);

// What went wrong when a file could not be saved: the step that failed
// ("create", "write" or "close") and the system's error code.
struct WaveFileError {
  const char* action;
  int system_error;
};

// Writes the header and then the samples to the file at path, replacing any
// file of that name. Returns 1 on success. On failure returns 0 and fills
// *error; an ordinary file that was created but not completely written is
// removed again, so no file is left whose header promises missing data.
// Requires 0 <= sample_count <= MAX_WAVE_SAMPLE_COUNT.
int save_wave_file(const char* path, const int16_t* samples, int32_t sample_count,
                   WaveFileError* error);

// Tells the writer how many of the samples are ready to be written: called
// with the number written so far, it waits until more are ready and returns
// how many are (at most the sample count). Lets the file be written while
// the samples are still being computed.
struct SamplesReady {
  int32_t (*wait_beyond)(void* context, int32_t written);
  void* context;
};

// save_wave_file for samples that become ready in index order.
int save_wave_file_as_ready(const char* path, const int16_t* samples, int32_t sample_count,
                            const SamplesReady& ready, WaveFileError* error);
