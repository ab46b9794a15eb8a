// Nanoseconds per sample of the synthesis at every level this machine runs
// (the plain definition is "off"), for the default settings and a 100 s
// period, with the fallback counts; and each vector level's phases alone,
// and its skipping of samples.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sample_ring.hpp"
#include "siren.hpp"
#include "sweep_phases.hpp"
#include "synthesis.hpp"
#include "synthesis_detail.hpp"
#include "synthesis_levels.hpp"

namespace {

// Samples computed per call: a slot, as the ring's helper does.
constexpr int64_t PIECE_SAMPLES = SLOT_SAMPLES;

void set_rate(benchmark::State& state, int64_t count) {
  state.counters["ns_per_sample"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void samples(benchmark::State& state, SynthesisLevel level) {
  const SirenSettings settings{static_cast<int32_t>(state.range(0)), 220, 440};
  const int64_t count = int64_t{settings.period_seconds} * 441000;
  std::vector<int16_t> piece(PIECE_SAMPLES);
  for (auto _ : state) {
    SirenSynthesis synthesis(settings, level);
    for (int64_t done = 0; done < count; done += PIECE_SAMPLES) {
      synthesis.next(piece.data(), std::min(PIECE_SAMPLES, count - done));
      benchmark::DoNotOptimize(piece.data());
      benchmark::ClobberMemory();
    }
    const SynthesisStats stats = synthesis.stats();
    state.counters["sine_fallbacks"] = static_cast<double>(stats.sine_fallbacks);
    state.counters["sequential_blocks"] = static_cast<double>(stats.sequential_phase_blocks);
    state.counters["one_pass_blocks"] = static_cast<double>(stats.one_pass_phase_blocks);
  }
  set_rate(state, count);
}

// The phases alone, without any sine, as the synthesis uses them: the part
// of the work that has to be done in order.
void phases_only(benchmark::State& state, SynthesisLevel level) {
  const SirenSettings settings{static_cast<int32_t>(state.range(0)), 220, 440};
  const int64_t count = int64_t{settings.period_seconds} * 441000;
  const detail::LevelProbes& kernel = *detail::level_probes(level);
  std::vector<double> piece(PIECE_SAMPLES);
  for (auto _ : state) {
    SweepState sweep = sweep_start(settings);
    SynthesisStats stats;
    for (int64_t done = 0; done < count; done += PIECE_SAMPLES) {
      kernel.next_phases(sweep, piece.data(),
                         static_cast<int32_t>(std::min(PIECE_SAMPLES, count - done)), stats, false);
      benchmark::DoNotOptimize(piece.data());
      benchmark::ClobberMemory();
    }
  }
  set_rate(state, count);
}

// Moving past the samples without computing them, as the helper does past a
// slot it offers the writer: what sharing a slot costs the helper.
void skip_only(benchmark::State& state, SynthesisLevel level) {
  const SirenSettings settings{static_cast<int32_t>(state.range(0)), 220, 440};
  const int64_t count = int64_t{settings.period_seconds} * 441000;
  for (auto _ : state) {
    SirenSynthesis synthesis(settings, level);
    for (int64_t done = 0; done < count; done += PIECE_SAMPLES) {
      synthesis.skip(std::min(PIECE_SAMPLES, count - done));
    }
    benchmark::DoNotOptimize(synthesis.stats());
  }
  set_rate(state, count);
}

// One benchmark for each level the machine runs.
const bool REGISTERED = [] {
  for (const SynthesisLevel level : available_levels()) {
    const std::string name = synthesis_level_name(level);
    benchmark::RegisterBenchmark(("samples/" + name).c_str(), samples, level)
        ->Arg(2)
        ->Arg(100)
        ->Unit(benchmark::kMillisecond);
    if (level_kernel(level) != nullptr) {
      benchmark::RegisterBenchmark(("phases_only/" + name).c_str(), phases_only, level)
          ->Arg(2)
          ->Arg(100)
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark(("skip_only/" + name).c_str(), skip_only, level)
        ->Arg(100)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
