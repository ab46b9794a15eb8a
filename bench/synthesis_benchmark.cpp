// Nanoseconds per sample of the two synthesis paths, for the default
// settings and a 100 s period. Reports the fast path's fallback counts too.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "siren.hpp"
#if SIREN_FAST_SYNTHESIS
#include "siren_fast.hpp"
#endif

namespace {

template <typename Render>
void run(benchmark::State& state, Render render) {
  const SirenSettings settings{static_cast<int32_t>(state.range(0)), 220, 440};
  std::vector<int16_t> samples(static_cast<size_t>(settings.period_seconds) * 441000);
  SampleBuffer buffer{samples.data(), static_cast<int32_t>(samples.size())};
  for (auto _ : state) {
    render(settings, buffer);
    benchmark::DoNotOptimize(samples.data());
    benchmark::ClobberMemory();
  }
  const double count = static_cast<double>(samples.size());
  state.counters["ns_per_sample"] = benchmark::Counter(
      count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void plain(benchmark::State& state) { run(state, render_siren_plain); }
BENCHMARK(plain)->Arg(2)->Arg(100)->Unit(benchmark::kMillisecond);

#if SIREN_FAST_SYNTHESIS
void fast(benchmark::State& state) {
  FastRenderStats stats;
  run(state, [&](const SirenSettings& settings, SampleBuffer& buffer) {
    render_siren_fast(settings, buffer, &stats);
  });
  state.counters["sine_fallbacks"] = static_cast<double>(stats.sine_fallbacks);
  state.counters["sequential_blocks"] = static_cast<double>(stats.sequential_phase_blocks);
  state.counters["one_pass_blocks"] = static_cast<double>(stats.one_pass_phase_blocks);
  state.counters["blocks"] = static_cast<double>(stats.blocks);
}
BENCHMARK(fast)->Arg(2)->Arg(100)->Unit(benchmark::kMillisecond);

// The phases alone, without any sine: the part of the work that has to be
// done in order, on one thread. In block order, as the program uses them.
void phases_only(benchmark::State& state) {
  run(state, [](const SirenSettings& settings, SampleBuffer& buffer) {
    SweepPhases sweep(settings);
    double phases[4096];
    for (int32_t start = 0; start < buffer.sample_count; start += 4096) {
      sweep.next_in_block_order(phases, std::min<int32_t>(4096, buffer.sample_count - start));
      benchmark::DoNotOptimize(phases);
    }
  });
}
BENCHMARK(phases_only)->Arg(2)->Arg(100)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
