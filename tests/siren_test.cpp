// The synthesis, against values known from the definition of the sweep and
// against a plain, independently written computation of it.
#include "siren.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>

#include "test_support.hpp"

namespace {

using siren_test::reference_siren;
using siren_test::rendered_siren;

TEST(PhaseStep, UsesTheEightDecimalPi) {
  EXPECT_EQ(std::bit_cast<uint64_t>(PHASE_STEP_PER_HZ), 0x3F22ACB24B363BA2u);
}

TEST(RenderSiren, DefaultRunHasTheKnownSamples) {
  const std::vector<int16_t> samples = rendered_siren({2, 220, 440});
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

TEST(RenderSiren, DownwardSweepHasTheKnownSamples) {
  const std::vector<int16_t> samples = rendered_siren({3, 440, 220});
  EXPECT_EQ(std::vector<int16_t>(samples.begin(), samples.begin() + 4),
            (std::vector<int16_t>{0, 2004, 4001, 5982}));
  // The product is about -27795.997 here.
  EXPECT_EQ(samples[22050], -27795);
}

TEST(RenderSiren, MatchesThePlainComputationSampleForSample) {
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
    EXPECT_TRUE(rendered_siren(settings) == reference_siren(settings));
  }
}

TEST(RenderSiren, EqualFrequenciesGiveASteadyToneWhateverThePeriod) {
  // With no sweep the cycle length plays no part: one second of a 1-second
  // run equals the first second of a 3-second run.
  const std::vector<int16_t> short_run = rendered_siren({1, 441, 441});
  const std::vector<int16_t> long_run = rendered_siren({3, 441, 441});
  ASSERT_TRUE(std::equal(short_run.begin(), short_run.end(), long_run.begin()));
  // 441 Hz crosses zero about 882 times a second: ten seconds, ~8820 times.
  int sign_changes = 0;
  for (size_t i = 1; i < short_run.size(); ++i) {
    sign_changes += (short_run[i - 1] < 0) != (short_run[i] < 0);
  }
  EXPECT_NEAR(sign_changes, 8820, 10);
}

TEST(RenderSiren, ZeroFrequenciesGiveSilence) {
  const std::vector<int16_t> samples = rendered_siren({2, 0, 0});
  EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](int16_t s) { return s == 0; }));
}

TEST(RenderSiren, WideSweepUsesTheFullDifference) {
  // From -2e9 to 2e9 Hz the first step is the low frequency alone; a wrapped
  // difference would show in the second step onward. Compare the frequency
  // law directly through the phase of sample 2.
  const std::vector<int16_t> samples = rendered_siren({1, -2000000000, 2000000000});
  const double slope = 4000000000.0 / 22050.0;
  const double phase2 =
      (-2000000000.0 * PHASE_STEP_PER_HZ) + (1 * slope + -2000000000.0) * PHASE_STEP_PER_HZ;
  EXPECT_EQ(samples[2], siren_test::reference_sample(phase2));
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
