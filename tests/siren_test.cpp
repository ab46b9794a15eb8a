// The definition of the samples (PlainSiren, one sine a sample), against
// values known from the definition of the sweep and against a plain,
// independently written computation of it. The vector levels are checked
// against this definition in synthesis_test.
#include "siren.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>

#include "test_support.hpp"

namespace {

using siren_test::reference_siren;

// The whole run by the definition.
std::vector<int16_t> defined_siren(const SirenSettings& settings) {
  std::vector<int16_t> samples(static_cast<size_t>(int64_t{settings.period_seconds} * 441000));
  PlainSiren(settings).next(samples.data(), static_cast<int64_t>(samples.size()));
  return samples;
}

TEST(RunCounts, TenCyclesOfThePeriodAndHalfACycle) {
  struct Case {
    int32_t period_seconds;
    RunCounts counts;
  };
  const Case cases[] = {{0, {0, 0, 0}},
                        {1, {441000, 44100, 22050}},
                        {2, {882000, 88200, 44100}},
                        {3, {1323000, 132300, 66150}},
                        {4869, {2147229000, 214722900, 107361450}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.period_seconds);
    const RunCounts counts = run_counts(c.period_seconds);
    EXPECT_EQ(counts.samples, c.counts.samples);
    EXPECT_EQ(counts.cycle, c.counts.cycle);
    EXPECT_EQ(counts.half_cycle, c.counts.half_cycle);
  }
}

TEST(PhaseStep, UsesTheEightDecimalPi) {
  EXPECT_EQ(std::bit_cast<uint64_t>(PHASE_STEP_PER_HZ), 0x3F22ACB24B363BA2u);
}

TEST(PlainSiren, DefaultRunHasTheKnownSamples) {
  const std::vector<int16_t> samples = defined_siren({2, 220, 440});
  ASSERT_EQ(samples.size(), 882000u);
  const std::vector<int16_t> first_twelve(samples.begin(), samples.begin() + 12);
  EXPECT_EQ(first_twelve, (std::vector<int16_t>{0, 1002, 2004, 3004, 4001, 4994, 5983, 6965, 7941,
                                                8908, 9867, 10817}));
  // The products at 44,100 and 88,200 are about -501.57 and -0.15: truncated
  // toward zero, not rounded or floored.
  EXPECT_EQ(samples[22050], 250);
  EXPECT_EQ(samples[44100], -501);
  EXPECT_EQ(samples[88200], 0);
  EXPECT_EQ(samples[881999], -1004);
  EXPECT_EQ(*std::min_element(samples.begin(), samples.end()), -31999);
  EXPECT_EQ(*std::max_element(samples.begin(), samples.end()), 31999);
}

TEST(PlainSiren, DownwardSweepHasTheKnownSamples) {
  const std::vector<int16_t> samples = defined_siren({3, 440, 220});
  EXPECT_EQ(std::vector<int16_t>(samples.begin(), samples.begin() + 4),
            (std::vector<int16_t>{0, 2004, 4001, 5982}));
  // The product is about -27795.997 here.
  EXPECT_EQ(samples[22050], -27795);
}

TEST(PlainSiren, MatchesTheIndependentComputationSampleForSample) {
  const SirenSettings cases[] = {
      {2, 220, 440},
      {1, 100, 1000},
      {3, 440, 220},
      {1, 0, 0},
      {1, -500, 300},
      {1, 30000, 90000},
      {1, 1, 1000000000},
      // The difference needs 33 bits; in 32 bits it would wrap to the
      // opposite sign and sweep the wrong way.
      {1, -2000000000, 2000000000},
      {1, 2147483647, -2147483647 - 1},
  };
  for (const SirenSettings& settings : cases) {
    SCOPED_TRACE(testing::Message() << settings.period_seconds << " s, " << settings.low_hz
                                    << " Hz to " << settings.high_hz << " Hz");
    EXPECT_TRUE(defined_siren(settings) == reference_siren(settings));
  }
}

TEST(PlainSiren, EqualFrequenciesGiveASteadyToneWhateverThePeriod) {
  // With no sweep the cycle length plays no part: one second of a 1-second
  // run equals the first second of a 3-second run.
  const std::vector<int16_t> short_run = defined_siren({1, 441, 441});
  const std::vector<int16_t> long_run = defined_siren({3, 441, 441});
  ASSERT_TRUE(std::equal(short_run.begin(), short_run.end(), long_run.begin()));
  // Ten seconds of 441 Hz are 4410 whole periods of 100 samples, starting
  // at zero: each period goes below zero once and back once, but the last,
  // whose final sample is still below zero.
  int falls = 0;
  int rises = 0;
  for (size_t i = 1; i < short_run.size(); ++i) {
    falls += short_run[i - 1] >= 0 && short_run[i] < 0;
    rises += short_run[i - 1] < 0 && short_run[i] >= 0;
  }
  EXPECT_EQ(falls, 4410);
  EXPECT_EQ(rises, 4409);
  EXPECT_LT(short_run.back(), 0);
}

TEST(PlainSiren, ZeroFrequenciesGiveSilence) {
  const std::vector<int16_t> samples = defined_siren({2, 0, 0});
  EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](int16_t s) { return s == 0; }));
}

TEST(PlainSiren, GivesTheSameSamplesInPiecesOfAnyLength) {
  // The running phase and the position in the cycle carry over from one
  // piece to the next, also across the end of a cycle.
  const SirenSettings settings{1, 440, 220};
  const std::vector<int16_t> expected = reference_siren(settings);
  for (const int64_t piece : {1, 999, 44100, 100000}) {
    SCOPED_TRACE(testing::Message() << "pieces of " << piece);
    EXPECT_TRUE(siren_test::run_in_pieces<PlainSiren>(settings, piece) == expected);
  }
}

}  // namespace
