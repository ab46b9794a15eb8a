// Stores 16-bit mono samples as a RIFF/WAVE file of uncompressed PCM: a
// 44-byte header followed by the samples.
#pragma once

#include <array>
#include <cstdint>

#include "platform_file.hpp"
#include "sample_sink.hpp"

inline constexpr int WAVE_HEADER_SIZE = 44;

// The most samples whose sizes still fit the header's 32-bit RIFF size field
// (2 x count + 36 <= 0xFFFFFFFF).
inline constexpr int64_t MAX_WAVE_SAMPLE_COUNT = 2147483629;

// The error of a file whose samples do not match the count its header
// announces (a count out of range, more samples appended than announced, or
// a finish with samples missing); no system error has this code.
inline constexpr int SAMPLE_COUNT_ERROR = -2;

using WaveHeader = std::array<uint8_t, WAVE_HEADER_SIZE>;

// The size of the file of sample_count samples, in bytes: the header, then
// two bytes a sample.
constexpr int64_t wave_file_bytes(int64_t sample_count) {
  return WAVE_HEADER_SIZE + 2 * sample_count;
}

// The header for sample_count samples, 0 <= sample_count <=
// MAX_WAVE_SAMPLE_COUNT: 1 channel, 44,100 samples per second, 16 bits.
WaveHeader build_wave_header(int64_t sample_count);

// What went wrong when a file could not be saved: the step that failed
// ("create", "write" or "close") and the system's error code.
struct WaveFileError {
  const char* action;
  int system_error;
};

// A wave file being written: opened for the number of samples it will hold,
// the samples appended in order, then finished. It only ever writes:
// whoever makes the samples calls it. Where the file can be written at any
// place (a regular file), the samples go from byte 44 on and the header
// comes last, once every sample is in, so that a run killed on the way (no
// handler runs for SIGKILL or a power cut) leaves at most a file that does
// not begin with "RIFF", which no reader takes for a sound; a pipe or a
// device gets the header first. Where the file system likes it (a regular
// file), its space is reserved first, and every write but the last begins
// and ends on a page of the file: what does not fill a page waits for the
// next samples in a page of the writer's own. A file that is not finished is taken back
// by the platform's file layer: when a step fails, or the writer is
// destroyed or the process ends before finish, a regular file it created
// or truncated is emptied and removed again (through a symbolic link, the
// file it points to; the link stays; where the name cannot be removed, an
// empty file stays). Devices and pipes are never removed.
class WaveWriter {
 public:
  WaveWriter() = default;
  ~WaveWriter();
  WaveWriter(const WaveWriter&) = delete;
  WaveWriter& operator=(const WaveWriter&) = delete;

  // Creates or truncates the file at path for sample_count samples,
  // 0 <= sample_count <= MAX_WAVE_SAMPLE_COUNT, reserves its space, and
  // puts what stands before them: the header, or a placeholder of as many
  // zero bytes (written with the first samples). Returns 1 on success, or 0
  // with *error filled; a file another writer is writing is left alone
  // (system_error FILE_CLAIMED_ERROR; on Windows the system's sharing
  // violation, see platform_create_file), a count out of range touches no file
  // (SAMPLE_COUNT_ERROR), and a file whose space is not there is taken back
  // before a sample is written.
  int open(const char* path, int64_t sample_count, WaveFileError* error);

  // Writes the next count samples, but for those that do not fill the
  // file's last page, which wait for the next ones. Returns 1 on success, or
  // 0 with *error filled and the file taken back; more samples than are
  // left to write is such an error too (SAMPLE_COUNT_ERROR).
  int append(const int16_t* samples, int64_t count, WaveFileError* error);

  // Writes the samples still waiting, then the header over the placeholder,
  // if there is one, and closes the
  // file once all its samples are written (samples missing are an error,
  // SAMPLE_COUNT_ERROR). Returns 1 on success, or 0 with
  // *error filled and the file taken back.
  int finish(WaveFileError* error);

 private:
  void take_back();
  int write_bytes(const uint8_t* bytes, uint64_t size, WaveFileError* error);

  // The most bytes that wait for a page to fill: a page of 4 KiB, the
  // smallest there is; a system of larger pages has its writes on 4 KiB.
  static constexpr uint32_t MAX_PAGE_BYTES = 4096;

  PlatformFile file_{};
  bool is_open_ = false;
  bool header_last_ = false;  // the header waits for finish
  int64_t sample_count_ = 0;
  int64_t samples_left_ = 0;
  // The page the writes begin and end on (1: every byte goes at once), and
  // the bytes of the file's last page not yet written, from its start.
  uint32_t page_bytes_ = 1;
  uint32_t waiting_bytes_ = 0;
  alignas(64) std::array<uint8_t, MAX_PAGE_BYTES> waiting_{};
};

// A writer as the sink of whoever makes its samples in pieces: each piece
// appended, a failure's error kept in *error. Both must outlive it.
class WaveSink {
 public:
  WaveSink(WaveWriter& writer, WaveFileError* error) : writer_(writer), error_(error) {}
  SampleSink sink() { return SampleSink{append, this}; }

 private:
  static int append(void* context, const int16_t* samples, int64_t count);

  WaveWriter& writer_;
  WaveFileError* const error_;
};
