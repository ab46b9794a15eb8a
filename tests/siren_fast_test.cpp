// The fast path must give exactly the samples of the one-sine-per-sample
// path, for any settings and any phase.
#include "siren_fast.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "siren.hpp"
#include "test_support.hpp"

namespace {

std::vector<int16_t> render_with(void (*render)(const SirenSettings&, SampleBuffer&),
                                 const SirenSettings& settings) {
  std::vector<int16_t> samples(static_cast<size_t>(settings.period_seconds) * 441000);
  SampleBuffer buffer{samples.data(), static_cast<int32_t>(samples.size())};
  render(settings, buffer);
  return samples;
}

void render_fast(const SirenSettings& settings, SampleBuffer& buffer) {
  render_siren_fast(settings, buffer);
}

std::vector<int16_t> platform_samples(const std::vector<double>& phases) {
  std::vector<int16_t> samples;
  for (const double phase : phases) {
    samples.push_back(siren_test::reference_sample(phase));
  }
  return samples;
}

TEST(FastSynthesis, GivesTheSameSamplesAsOneSinePerSample) {
  const SirenSettings cases[] = {
      {2, 220, 440},
      {1, 100, 1000},
      {3, 440, 220},
      {1, 440, 440},
      {1, 0, 0},
      {1, -220, -440},
      {1, -300, 300},
      {1, 0, 44100},
      {1, 30000, 90000},
      {1, 1000000000, 1000000000},
      {1, 1, 1000000000},
      {1, -1000000000, 1000000000},
      {1, -2147483647 - 1, 2147483647},
      {60, 220, 440},
  };
  for (const SirenSettings& settings : cases) {
    SCOPED_TRACE(testing::Message() << settings.period_seconds << " s, " << settings.low_hz
                                    << " Hz to " << settings.high_hz << " Hz");
    const std::vector<int16_t> plain = render_with(render_siren_plain, settings);
    const std::vector<int16_t> fast = render_with(render_fast, settings);
    ASSERT_EQ(fast.size(), plain.size());
    const auto mismatch = std::mismatch(fast.begin(), fast.end(), plain.begin());
    EXPECT_EQ(mismatch.first, fast.end())
        << "first difference at sample " << (mismatch.first - fast.begin());
  }
}

TEST(SweepPhases, GivesTheRunningSumInPiecesOfAnyLength) {
  // Pieces shorter and longer than the internal blocks, so that blocks start
  // everywhere: inside a cycle, at the turn of the sweep, across a binade.
  // Each piece also tells whether its phases fit the vector sine, which the
  // 1e9 Hz sweep leaves after a few thousand samples.
  const SirenSettings settings_cases[] = {
      {1, 220, 440}, {1, -300, 300}, {1, 1, 1000000000}, {1, 0, 0}};
  const int32_t piece_lengths[] = {1, 7, 511, 512, 513, 16384, 441000};
  for (const SirenSettings& settings : settings_cases) {
    std::vector<double> expected;
    siren_test::for_each_reference_phase(settings, 441000,
                                         [&](int64_t, double phase) { expected.push_back(phase); });
    for (const int32_t length : piece_lengths) {
      SCOPED_TRACE(testing::Message() << settings.low_hz << " Hz to " << settings.high_hz
                                      << " Hz, pieces of " << length);
      SweepPhases sweep(settings);
      std::vector<double> phases(expected.size());
      const auto total = static_cast<int32_t>(phases.size());
      int pieces_beyond_domain = 0;
      for (int32_t start = 0; start < total; start += length) {
        const int32_t count = std::min(length, total - start);
        const bool within_domain = sweep.next(phases.data() + start, count);
        const bool expected_within =
            std::all_of(phases.begin() + start, phases.begin() + start + count,
                        [](double phase) { return std::fabs(phase) <= VECTOR_SINE_MAX_PHASE; });
        ASSERT_EQ(within_domain, expected_within) << "piece at sample " << start;
        pieces_beyond_domain += static_cast<int>(!within_domain);
      }
      EXPECT_EQ(pieces_beyond_domain > 0, settings.high_hz == 1000000000);
      const auto mismatch = std::mismatch(phases.begin(), phases.end(), expected.begin());
      EXPECT_EQ(mismatch.first, phases.end())
          << "first difference at sample " << (mismatch.first - phases.begin());
    }
  }
}

TEST(FastSynthesis, UsesTheShortcutsOnOrdinaryRuns) {
  // A fast path that silently always fell back would pass the test above.
  const SirenSettings settings{2, 220, 440};
  std::vector<int16_t> samples(882000);
  SampleBuffer buffer{samples.data(), 882000};
  FastRenderStats stats;
  render_siren_fast(settings, buffer, &stats);
  EXPECT_GT(stats.blocks, 1000);
  EXPECT_LT(stats.sequential_phase_blocks * 50, stats.blocks);
  // Where the one-pass phases are built in, nearly every block takes them
  // (all but those with a turn of the sweep and the ones summed one by one).
  if (one_pass_phases_available()) {
    EXPECT_GT(stats.one_pass_phase_blocks * 100, stats.blocks * 95);
  } else {
    EXPECT_EQ(stats.one_pass_phase_blocks, 0);
  }
  EXPECT_LT(stats.sine_fallbacks * 10000, 882000);
}

TEST(VectorSine, SampleValuesStayWithinTheirErrorBound) {
  std::mt19937_64 random(12345);
  std::vector<double> x;
  for (const double scale : {1.0, 10.0, 1e3, 1e6, 1e9, 4e9}) {
    std::uniform_real_distribution<double> uniform(-scale, scale);
    for (int i = 0; i < 20000; ++i) {
      x.push_back(uniform(random));
    }
  }
  // Multiples of pi/2 and pi/4, where the quadrant and the branch change.
  for (int k = -1000; k <= 1000; ++k) {
    x.push_back(k * M_PI_2);
    x.push_back(std::nextafter(k * M_PI_4, 1e300));
    x.push_back(std::nextafter(k * M_PI_4, -1e300));
  }
  x.push_back(VECTOR_SINE_MAX_PHASE);
  x.push_back(-VECTOR_SINE_MAX_PHASE);
  std::vector<double> values(x.size());
  vector_sample_values(x.data(), values.data(), static_cast<int>(x.size()));
  double worst = 0.0;
  for (size_t i = 0; i < x.size(); ++i) {
    worst = std::max(worst, std::fabs(values[i] - std::sin(x[i]) * AMPLITUDE));
  }
  EXPECT_LE(worst, SAMPLE_VALUE_ERROR_BOUND);
}

TEST(SamplesFromPhases, TakesPhasesInSampleOrder) {
  // Ordinary phases, nearly all settled by the vector sine, in pieces that
  // end inside and at the edges of the groups and blocks the fast path uses.
  std::mt19937_64 random(777);
  std::uniform_real_distribution<double> uniform(-1e5, 1e5);
  for (const int count : {1, 63, 64, 65, 511, 512, 1000, 4096}) {
    SCOPED_TRACE(testing::Message() << count << " phases");
    std::vector<double> phases(static_cast<size_t>(count));
    for (double& phase : phases) {
      phase = uniform(random);
    }
    std::vector<int16_t> samples(phases.size());
    samples_from_phases(phases.data(), samples.data(), count);
    EXPECT_EQ(samples, platform_samples(phases));
  }
}

TEST(SamplesFromPhases, SettlesNearWholeNumbersWithThePlatformSine) {
  // Phases whose scaled sine lies within a hair of a whole number, small and
  // large, and their neighbours a few units in the last place away.
  std::vector<double> phases;
  for (int m = -32000; m <= 32000; m += 7) {
    const double base = std::asin(m / 32000.0);
    for (const double turn : {0.0, 2.0 * M_PI * 1000.0, -2.0 * M_PI * 50000.0}) {
      double phase = base + turn;
      for (int step = 0; step < 6; ++step) {
        phases.push_back(phase);
        phase = std::nextafter(phase, 1e300);
      }
    }
  }
  std::vector<int16_t> samples(phases.size());
  const int fallbacks =
      samples_from_phases(phases.data(), samples.data(), static_cast<int>(phases.size()));
  EXPECT_EQ(samples, platform_samples(phases));
  EXPECT_GT(fallbacks, 1000) << "the guard band was never exercised";
}

TEST(SamplesFromPhases, FallsBackOutsideTheVectorSineDomain) {
  const std::vector<double> phases = {
      3.0,
      VECTOR_SINE_MAX_PHASE,
      std::nextafter(VECTOR_SINE_MAX_PHASE, 1e300),
      -5.0e9,
      1.0e12,
      -3.3e15,
      1.0e300,
      0.25,
  };
  std::vector<int16_t> samples(phases.size());
  const int fallbacks =
      samples_from_phases(phases.data(), samples.data(), static_cast<int>(phases.size()));
  EXPECT_EQ(samples, platform_samples(phases));
  EXPECT_GE(fallbacks, 5);
}

}  // namespace
