// Nanoseconds per sample of the synthesis paths, for the default settings
// and a 100 s period: the plain definition, the path the build chose (with
// its fallback counts), and the fast path's phases alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "sample_ring.hpp"
#include "siren.hpp"
#include "synthesis.hpp"
#if SIREN_FAST_SYNTHESIS
#include "sweep_phases.hpp"
#endif

namespace {

// Samples computed per call: a slot, as the ring's helper does.
constexpr int64_t PIECE_SAMPLES = SLOT_SAMPLES;

template <typename Source>
void run(benchmark::State& state, Source make_source) {
  const SirenSettings settings{static_cast<int32_t>(state.range(0)), 220, 440};
  const int64_t count = int64_t{settings.period_seconds} * 441000;
  std::vector<int16_t> piece(PIECE_SAMPLES);
  for (auto _ : state) {
    auto source = make_source(settings);
    for (int64_t done = 0; done < count; done += PIECE_SAMPLES) {
      source.next(piece.data(), std::min(PIECE_SAMPLES, count - done));
      benchmark::DoNotOptimize(piece.data());
      benchmark::ClobberMemory();
    }
    state.counters["sine_fallbacks"] = 0;
    if constexpr (requires { source.stats(); }) {
      const SynthesisStats stats = source.stats();
      state.counters["sine_fallbacks"] = static_cast<double>(stats.sine_fallbacks);
      state.counters["sequential_blocks"] = static_cast<double>(stats.sequential_phase_blocks);
      state.counters["one_pass_blocks"] = static_cast<double>(stats.one_pass_phase_blocks);
      state.counters["blocks"] = static_cast<double>(stats.blocks);
    }
  }
  state.counters["ns_per_sample"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void plain(benchmark::State& state) {
  run(state, [](const SirenSettings& settings) { return PlainSiren(settings); });
}
BENCHMARK(plain)->Arg(2)->Arg(100)->Unit(benchmark::kMillisecond);

void chosen(benchmark::State& state) {
  run(state, [](const SirenSettings& settings) { return SirenSynthesis(settings); });
}
BENCHMARK(chosen)->Arg(2)->Arg(100)->Unit(benchmark::kMillisecond);

#if SIREN_FAST_SYNTHESIS
// The phases alone, without any sine: the part of the work that has to be
// done in order. In block order, as the synthesis uses them.
struct PhasesOnly {
  explicit PhasesOnly(const SirenSettings& settings) : phases(settings) {}
  void next(int16_t* /*samples*/, int64_t count) {
    for (int64_t start = 0; start < count; start += PHASE_BLOCK_SAMPLES) {
      double block[PHASE_BLOCK_SAMPLES];
      phases.next_in_block_order(
          block, static_cast<int32_t>(std::min<int64_t>(PHASE_BLOCK_SAMPLES, count - start)));
      benchmark::DoNotOptimize(block);
    }
  }
  SweepPhases phases;
};

void phases_only(benchmark::State& state) {
  run(state, [](const SirenSettings& settings) { return PhasesOnly(settings); });
}
BENCHMARK(phases_only)->Arg(2)->Arg(100)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
