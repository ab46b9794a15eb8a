// Every vector level this processor runs against the plain definition, on
// seeded random settings: the first samples of each run, in pieces of
// random lengths, must be the same; and for every tenth setting the whole
// run through the ring, with 1 to 4 computing threads, at every level. A plain
// program (no test framework), so that the cross builds can run it under
// their emulators too.
//
// Usage: level_check [CASES]     (default 300; exit status 1 on a difference,
//                                 77 in a build without vector levels)
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "sample_ring.hpp"
#include "sample_ring_detail.hpp"
#include "siren.hpp"
#include "synthesis.hpp"

namespace {

// The ring's samples, gathered in memory.
int gather(void* context, const int16_t* samples, int64_t count) {
  auto* const gathered = static_cast<std::vector<int16_t>*>(context);
  gathered->insert(gathered->end(), samples, samples + count);
  return 1;
}

// The whole run through a small ring of 8 slots, in jobs of job_slots (of
// one, a run of a second or two has jobs enough for up to 6 computing
// threads; of three, jobs wrap round the ring's end), with up to that many
// computing threads and the writer computing too. *started becomes how
// many the ring started.
std::vector<int16_t> through_the_ring(const SirenSettings& settings, SynthesisLevel level,
                                      int32_t job_slots, int32_t threads, int32_t* started) {
  std::vector<int16_t> samples;
  SampleRing ring(settings, RingOptions{.slots = 8,
                                        .job_slots = job_slots,
                                        .computing_threads = threads,
                                        .level = level,
                                        .writer_computes = true});
  if (!ring.start() || !detail::write_all(ring, SampleSink{gather, &samples})) {
    samples.clear();
  }
  *started = detail::computing_thread_count(ring);
  return samples;
}

// Settings of every kind: audible sweeps, low and negative frequencies, any
// 32-bit frequencies (most of whose phases leave the vector sine's domain),
// and a mixture; mostly short periods, which turn within the samples
// compared.
SirenSettings random_settings(std::mt19937& random, int n) {
  std::uniform_int_distribution<int32_t> any_frequency(INT32_MIN, INT32_MAX);
  std::uniform_int_distribution<int32_t> audible(20, 20000);
  std::uniform_int_distribution<int32_t> low(-3000, 3000);
  std::uniform_int_distribution<int32_t> period(1, 4869);
  SirenSettings settings{};
  settings.period_seconds = n % 3 == 0 ? period(random) : 1 + n % 4;
  switch (n % 4) {
    case 0:
      settings.low_hz = audible(random);
      settings.high_hz = audible(random);
      break;
    case 1:
      settings.low_hz = low(random);
      settings.high_hz = low(random);
      break;
    case 2:
      settings.low_hz = any_frequency(random);
      settings.high_hz = any_frequency(random);
      break;
    default:
      settings.low_hz = audible(random);
      settings.high_hz = any_frequency(random) / 1024;
      break;
  }
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  const int cases = argc > 1 ? std::atoi(argv[1]) : 300;
  if (available_levels().size() < 2) {
    // Only the plain definition, which is what the levels are compared with.
    std::printf("level_check: no vector levels in this build or on this processor\n");
    return 77;
  }
  std::mt19937 random(20261214);
  std::uniform_int_distribution<int64_t> piece_length(1, 20000);
  int passed = 0;
  int failed = 0;
  for (int n = 0; n < cases; ++n) {
    const SirenSettings settings = random_settings(random, n);
    const int64_t count = std::min<int64_t>(int64_t{settings.period_seconds} * 441000, 120000);
    std::vector<int16_t> plain(static_cast<size_t>(count));
    PlainSiren(settings).next(plain.data(), count);
    const int64_t piece = piece_length(random);
    for (const SynthesisLevel level : available_levels()) {
      if (level == SynthesisLevel::PLAIN) {
        continue;
      }
      std::vector<int16_t> samples(static_cast<size_t>(count));
      SirenSynthesis synthesis(settings, level);
      for (int64_t start = 0; start < count; start += piece) {
        synthesis.next(samples.data() + start, std::min(piece, count - start));
      }
      const auto mismatch = std::mismatch(samples.begin(), samples.end(), plain.begin());
      if (mismatch.first == samples.end()) {
        ++passed;
      } else {
        ++failed;
        std::printf("FAILED: %s, %" PRId32 " s, %" PRId32 " Hz to %" PRId32
                    " Hz: first difference at sample %td\n",
                    synthesis_level_name(level), settings.period_seconds, settings.low_hz,
                    settings.high_hz, mismatch.first - samples.begin());
      }
    }
  }
  // The whole run through the ring, for short periods: the jobs' starts,
  // which the walker's skips give, must meet what the definition reaches.
  // Periods of 1 and 2 s, 1 to 4 threads asked for, jobs of 1 and of 3
  // slots, in every combination over 16 settings: 1 to 4 threads start.
  for (int n = 0; n < cases; n += 10) {
    const int k = n / 10;
    SirenSettings settings = random_settings(random, n);
    settings.period_seconds = 1 + k % 2;
    const auto threads = static_cast<int32_t>(1 + k / 2 % 4);
    const int32_t job_slots = k / 8 % 2 == 0 ? 1 : 3;
    const int64_t count = int64_t{settings.period_seconds} * 441000;
    std::vector<int16_t> plain(static_cast<size_t>(count));
    PlainSiren(settings).next(plain.data(), count);
    for (const SynthesisLevel level : available_levels()) {
      int32_t started = 0;
      if (through_the_ring(settings, level, job_slots, threads, &started) == plain) {
        ++passed;
      } else {
        ++failed;
        std::printf("FAILED: %s through the ring in jobs of %" PRId32 " slots with %" PRId32
                    " computing threads, %" PRId32 " s, %" PRId32 " Hz to %" PRId32 " Hz\n",
                    synthesis_level_name(level), job_slots, started, settings.period_seconds,
                    settings.low_hz, settings.high_hz);
      }
    }
  }
  std::printf("level_check (%s): %d passed, %d failed\n", available_level_names(), passed, failed);
  return failed == 0 ? 0 : 1;
}
