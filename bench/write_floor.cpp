// The floor for whole-process timings: a process that does everything a siren
// run does except the synthesis. It obtains the same zero-filled buffer, has
// the system back it with pages in advance as the program does, writes to
// every page of it as the synthesis would (writing the file from untouched
// memory would instead fault in the shared zero page for every 4 KiB, which
// is far slower here and would flatter the ratio), and writes the same number
// of bytes to "sirene.wav" in the working directory.
// Usage: write_floor [period_seconds]
#include <cstdio>
#include <cstring>

#include "platform_memory.hpp"
#include "settings.hpp"
#include "siren.hpp"
#include "wave_file.hpp"

int main(int argc, char** argv) {
  const int32_t period = argc > 1 ? parse_whole_number(argv[1]) : DEFAULT_PERIOD_SECONDS;
  if (!period_is_accepted(period)) {
    std::fprintf(stderr, "write_floor: period out of range\n");
    return 2;
  }
  SampleBuffer buffer{};
  if (!obtain_sample_buffer(sample_count_for(period), &buffer)) {
    return 1;
  }
  if (buffer.sample_count > 0) {
    const size_t bytes = static_cast<size_t>(buffer.sample_count) * sizeof(int16_t);
    platform_prefault(buffer.samples, bytes);
    std::memset(buffer.samples, 0x55, bytes);
  }
  WaveFileError error{};
  const int saved = save_wave_file("sirene.wav", buffer.samples, buffer.sample_count, &error);
  release_sample_buffer(&buffer);
  return saved ? 0 : 1;
}
