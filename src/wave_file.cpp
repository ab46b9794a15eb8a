// The wave file writer: header built byte by byte, then written with the
// samples through the platform's file operations.
#include "wave_file.hpp"

#include <bit>

#include "platform_file.hpp"

// The samples go to the file straight from memory, which is the file's
// little-endian order only on a little-endian host.
static_assert(std::endian::native == std::endian::little,
              "samples are written from memory as little-endian");

namespace {

void put_tag(WaveHeader& header, int offset, const char (&tag)[5]) {
  for (int i = 0; i < 4; ++i) {
    header[static_cast<size_t>(offset + i)] = static_cast<uint8_t>(tag[i]);
  }
}

void put_le16(WaveHeader& header, int offset, uint16_t value) {
  header[static_cast<size_t>(offset)] = static_cast<uint8_t>(value & 0xFFu);
  header[static_cast<size_t>(offset + 1)] = static_cast<uint8_t>(value >> 8);
}

void put_le32(WaveHeader& header, int offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    header[static_cast<size_t>(offset + i)] = static_cast<uint8_t>((value >> (8 * i)) & 0xFFu);
  }
}

// Bytes of sample data. The count is at most MAX_WAVE_SAMPLE_COUNT, so the
// doubled value fits 32 unsigned bits.
uint32_t data_size(int32_t sample_count) { return 2u * static_cast<uint32_t>(sample_count); }

}  // namespace

WaveHeader build_wave_header(int32_t sample_count) {
  WaveHeader header{};
  put_tag(header, 0, "RIFF");
  // +36 = "WAVE" (4) + fmt chunk (8 + 16) + data chunk header (8).
  put_le32(header, 4, data_size(sample_count) + 36u);
  put_tag(header, 8, "WAVE");
  put_tag(header, 12, "fmt ");
  put_le32(header, 16, 16);     // format chunk size
  put_le16(header, 20, 1);      // PCM
  put_le16(header, 22, 1);      // channels
  put_le32(header, 24, 44100);  // samples per second
  put_le32(header, 28, 88200);  // bytes per second: 44100 x 2
  put_le16(header, 32, 2);      // bytes per sample frame
  put_le16(header, 34, 16);     // bits per sample
  put_tag(header, 36, "data");
  put_le32(header, 40, data_size(sample_count));
  return header;
}

int save_wave_file(const char* path, const int16_t* samples, int32_t sample_count,
                   WaveFileError* error) {
  const SamplesReady all_ready{[](void* count, int32_t) { return *static_cast<int32_t*>(count); },
                               &sample_count};
  return save_wave_file_as_ready(path, samples, sample_count, all_ready, error);
}

int save_wave_file_as_ready(const char* path, const int16_t* samples, int32_t sample_count,
                            const SamplesReady& ready, WaveFileError* error) {
  PlatformFile file{};
  if (!platform_create_file(path, &file, &error->system_error)) {
    error->action = "create";
    return 0;
  }
  const WaveHeader header = build_wave_header(sample_count);
  bool written = platform_write_file(file, header.data(), header.size(), &error->system_error);
  int32_t done = 0;
  while (written && done < sample_count) {
    const int32_t available = ready.wait_beyond(ready.context, done);
    written = platform_write_file(file, samples + done, data_size(available - done),
                                  &error->system_error);
    done = available;
  }
  int close_error = 0;
  const bool closed = platform_close_file(file, &close_error) != 0;
  if (written && closed) {
    return 1;
  }
  if (written) {
    error->system_error = close_error;
  }
  error->action = written ? "close" : "write";
  if (file.is_regular) {
    int ignored = 0;
    platform_remove_file(path, &ignored);
  }
  return 0;
}
