// Stores 16-bit mono samples as a RIFF/WAVE file of uncompressed PCM: a
// 44-byte header followed by the samples.
#pragma once

#include <array>
#include <cstdint>

#include "platform_file.hpp"

inline constexpr int WAVE_HEADER_SIZE = 44;

// The most samples whose sizes still fit the header's 32-bit RIFF size field
// (2 x count + 36 <= 0xFFFFFFFF).
inline constexpr int64_t MAX_WAVE_SAMPLE_COUNT = 2147483629;

using WaveHeader = std::array<uint8_t, WAVE_HEADER_SIZE>;

// The header for sample_count samples, 0 <= sample_count <=
// MAX_WAVE_SAMPLE_COUNT: 1 channel, 44,100 samples per second, 16 bits.
WaveHeader build_wave_header(int64_t sample_count);

// What went wrong when a file could not be saved: the step that failed
// ("create", "write" or "close") and the system's error code.
struct WaveFileError {
  const char* action;
  int system_error;
};

// A wave file being written: opened for the number of samples it will hold
// (the header comes first), the samples appended in order, then finished.
// It only ever writes: whoever makes the samples calls it. A file that is not
// finished is not left behind: when a step fails, or the writer is
// destroyed or the process interrupted before finish, a regular file it
// created or truncated is emptied and removed again (through a symbolic
// link, the file it points to; the link stays; where the name cannot be
// removed, an empty file stays). Devices and pipes are never removed.
class WaveWriter {
 public:
  WaveWriter() = default;
  ~WaveWriter();
  WaveWriter(const WaveWriter&) = delete;
  WaveWriter& operator=(const WaveWriter&) = delete;

  // Creates or truncates the file at path and writes the header for
  // sample_count samples, 0 <= sample_count <= MAX_WAVE_SAMPLE_COUNT.
  // Returns 1 on success, or 0 with *error filled; a file another writer
  // is writing is left alone (system_error FILE_CLAIMED_ERROR).
  int open(const char* path, int64_t sample_count, WaveFileError* error);

  // Writes the next count samples. Returns 1 on success, or 0 with *error
  // filled and the file removed.
  int append(const int16_t* samples, int64_t count, WaveFileError* error);

  // Closes the file once all its samples are written. Returns 1 on success,
  // or 0 with *error filled and the file removed.
  int finish(WaveFileError* error);

 private:
  void discard();

  PlatformFile file_{};
  bool is_open_ = false;
  int64_t samples_left_ = 0;
};

// Writes a whole file at once: header, then the samples. Returns 1 on
// success, or 0 with *error filled and nothing left behind, as above.
int save_wave_file(const char* path, const int16_t* samples, int64_t sample_count,
                   WaveFileError* error);
