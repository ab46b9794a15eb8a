// The floor for whole-process timings: a bare writer. Linked like the
// program, it writes the same header and the same number of sample bytes to
// "sirene.wav" in the working directory, with the same wave writer, from one
// small buffer used over and over (64 KiB, which stays in the processor's
// caches, so the floor is as fast as a bare writer gets; see
// docs/performance.md); it synthesises nothing and holds nothing sized by
// the run.
// Usage: write_floor [period_seconds]
#include <algorithm>
#include <cstdio>
#include <vector>

#include "settings.hpp"
#include "wave_file.hpp"

int main(int argc, char** argv) {
  const int32_t period = argc > 1 ? parse_whole_number(argv[1]) : DEFAULT_PERIOD_SECONDS;
  if (!period_is_accepted(period)) {
    std::fprintf(stderr, "write_floor: period out of range\n");
    return 2;
  }
  const int64_t sample_count = sample_count_for(period);
  const std::vector<int16_t> piece(size_t{32} << 10, 0x5555);
  const auto piece_samples = static_cast<int64_t>(piece.size());
  WaveWriter writer;
  WaveFileError error{};
  if (!writer.open("sirene.wav", sample_count, &error)) {
    return 1;
  }
  for (int64_t written = 0; written < sample_count; written += piece_samples) {
    const int64_t count = std::min(piece_samples, sample_count - written);
    if (!writer.append(piece.data(), count, &error)) {
      return 1;
    }
  }
  return writer.finish(&error) ? 0 : 1;
}
