// The exact phases of every vector level must be the running sum of the
// one-sample-at-a-time loop, bit for bit, however the run is cut into pieces
// and wherever the sum meets a binade's edge or a step halfway between two
// units.
#include "sweep_phases.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "synthesis_detail.hpp"
#include "synthesis_levels.hpp"
#include "test_support.hpp"

namespace {

class EveryLevel : public testing::TestWithParam<SynthesisLevel> {};
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(EveryLevel);
INSTANTIATE_TEST_SUITE_P(SweepPhases, EveryLevel, testing::ValuesIn(siren_test::vector_levels()),
                         siren_test::LevelName());

TEST_P(EveryLevel, GivesTheRunningSumInPiecesOfAnyLength) {
  const detail::LevelProbes& kernel = *detail::level_probes(GetParam());
  // Pieces shorter and longer than the blocks, so that blocks start
  // everywhere: inside a cycle, at the turn of the sweep, across a binade.
  const SirenSettings settings_cases[] = {
      {1, 220, 440}, {1, -300, 300}, {1, 1, 1000000000}, {1, 0, 0}, {2, 440, 220}};
  const int32_t piece_lengths[] = {1, 7, 511, 512, 513, 16384, 441000};
  for (const SirenSettings& settings : settings_cases) {
    std::vector<double> expected;
    siren_test::for_each_reference_phase(settings, 441000,
                                         [&](int64_t, double phase) { expected.push_back(phase); });
    for (const int32_t length : piece_lengths) {
      SCOPED_TRACE(testing::Message() << settings.low_hz << " Hz to " << settings.high_hz
                                      << " Hz, pieces of " << length);
      SweepState sweep = sweep_start(settings);
      SynthesisStats stats;
      std::vector<double> phases(expected.size());
      const auto total = static_cast<int32_t>(phases.size());
      for (int32_t start = 0; start < total; start += length) {
        kernel.next_phases(sweep, phases.data() + start, std::min(length, total - start), stats,
                           true);
      }
      const auto mismatch = std::mismatch(phases.begin(), phases.end(), expected.begin());
      EXPECT_EQ(mismatch.first, phases.end())
          << "first difference at sample " << (mismatch.first - phases.begin());
      if (length % PHASE_BLOCK_SAMPLES == 0 && settings.low_hz != 0) {
        EXPECT_GT(stats.one_pass_phase_blocks, stats.sequential_phase_blocks);
      }
    }
  }
}

TEST_P(EveryLevel, SkippingLeavesTheSweepWhereThePhasesLeaveIt) {
  // Another thread computes the skipped samples from where the skip began,
  // and the skipping one goes on from where it ended: both must be exact.
  const LevelKernel& kernel = *level_kernel(GetParam());
  const SirenSettings settings_cases[] = {
      {1, 220, 440}, {1, -300, 300}, {1, 1, 1000000000}, {2, 440, 220}, {1, 0, 0}};
  for (const SirenSettings& settings : settings_cases) {
    for (const int32_t length : {1, 700, 16384, 44100}) {
      SCOPED_TRACE(testing::Message() << settings.low_hz << " Hz to " << settings.high_hz
                                      << " Hz, pieces of " << length);
      SweepState computed = sweep_start(settings);
      SweepState skipped = computed;
      SynthesisStats computed_stats;
      SynthesisStats skipped_stats;
      std::vector<double> phases(static_cast<size_t>(length));
      for (int32_t done = 0; done < 441000; done += length) {
        const int32_t n = std::min(length, 441000 - done);
        kernel.probes->next_phases(computed, phases.data(), n, computed_stats, false);
        kernel.skip(skipped, n, skipped_stats);
        ASSERT_EQ(std::bit_cast<uint64_t>(skipped.phase), std::bit_cast<uint64_t>(computed.phase))
            << "after sample " << done + n;
        ASSERT_EQ(skipped.triangle, computed.triangle);
        ASSERT_EQ(skipped.direction, computed.direction);
        ASSERT_EQ(skipped.steps_left, computed.steps_left);
      }
      // A skip that always summed one addition at a time would be exact too,
      // but no cheaper.
      EXPECT_EQ(skipped_stats.one_pass_phase_blocks, computed_stats.one_pass_phase_blocks);
      if (length % PHASE_BLOCK_SAMPLES == 0 && settings.low_hz != 0) {
        EXPECT_GT(skipped_stats.one_pass_phase_blocks, skipped_stats.sequential_phase_blocks);
      }
    }
  }
}

// A constant step from a chosen phase: the sweep stands still on the
// triangle and the frequency is whatever gives the step.
SweepState steady(double phase, double step) {
  // The frequency whose product with the phase step per hertz is the step,
  // found next to the quotient.
  double frequency = step / PHASE_STEP_PER_HZ;
  for (int tries = 0; tries < 64 && frequency * PHASE_STEP_PER_HZ != step; ++tries) {
    frequency = std::nextafter(frequency, frequency * PHASE_STEP_PER_HZ < step ? 1e300 : -1e300);
  }
  EXPECT_EQ(frequency * PHASE_STEP_PER_HZ, step) << "no frequency gives the step " << step;
  return SweepState{0.0, frequency, 1 << 30, 0, 1, 1 << 30, phase};
}

// A sweep of 1 Hz a sample whose 100th step is the given one, from a
// chosen phase.
SweepState rising_through(double phase, double step) {
  SweepState sweep = steady(phase, step);
  sweep.slope = 1.0;
  sweep.low_hz -= 100.0;  // exact: both lie in one binade
  return sweep;
}

TEST_P(EveryLevel, SumsAcrossBinadeEdgesAndHalfwayStepsAsTheDefinitionRounds) {
  const detail::LevelProbes& kernel = *detail::level_probes(GetParam());
  const double unit_at_1024 = std::ldexp(1.0, 10 - 52);
  struct Case {
    const char* what;
    SweepState sweep;
    bool takes_one_pass;  // whether the shortcut holds for the first block
  };
  const Case cases[] = {
      {"within one binade", steady(1100.0, 0.3), true},
      {"ending two units below the binade's end",
       steady(2048.0 - 512 * 0.25 - unit_at_1024 * 2, 0.25), true},
      // Below 2^10 the doubles lie twice as close: a sum of whole units that
      // ends or starts on the binade's lower end was not rounded as the
      // definition rounds it.
      {"falling onto the binade's lower end", steady(1152.0, -(0.25 + 0.3 * unit_at_1024)), false},
      {"starting on the binade's lower end, falling", steady(1024.0, -0.3 * unit_at_1024), false},
      {"crossing into the next binade", steady(2048.0 - 100 * 0.25, 0.25), false},
      {"falling below the binade's start", steady(1024.0 + 100 * 0.25, -0.25), false},
      {"negative phases growing in magnitude", steady(-1100.0, -0.3), true},
      {"negative phases crossing zero", steady(-10.0, 0.25), false},
      {"from zero", steady(0.0, 0.3), false},
      // Steps of a whole number of units and a half: each rounds to even by
      // the phase's last bit, which the one-pass sum cannot know.
      {"steps halfway between two units", steady(1100.0, 5.5 * unit_at_1024), false},
      {"steps a hair above halfway", steady(1100.0, 5.5 * unit_at_1024 + unit_at_1024 / 1024),
       true},
      // The same with a step of many mantissa bits, whose bits below the
      // unit (12 of them) lie in the low 32-bit word.
      {"steps of many bits halfway between two units", steady(1100.0, 0x1.3333333333800p-2), false},
      {"steps of many bits a hair off halfway", steady(1100.0, 0x1.3333333333801p-2), true},
      // With 20 bits below the unit, the usual case, a step is first looked
      // at by its lowest 16 bits alone; where those are all zero the block
      // is summed again with the exact test, which decides.
      {"steps of 20 bits below the unit, halfway", steady(1100.0, 0x1.3333333380000p-10), false},
      {"steps of 20 bits below the unit, the lowest 16 zero, not halfway",
       steady(1100.0, 0x1.3333333310000p-10), true},
      {"steps of 20 bits below the unit, the lowest 16 zero, a hair off halfway",
       steady(1100.0, 0x1.3333333490000p-10), true},
      {"steps below a unit", steady(1100.0, 0.25 * unit_at_1024), true},
      {"steps of exactly half a unit", steady(1100.0, 0.5 * unit_at_1024), false},
      {"steps a hair below half a unit", steady(1100.0, std::nextafter(0.5 * unit_at_1024, 0.0)),
       true},
      // Steps that cross a power of two within the block, so that their bits
      // below the unit lie in two places; the 100th, just above 0.5, is
      // halfway between units.
      {"rising steps of two exponents, one halfway",
       rising_through(1100.0, 0.5 + 5 * unit_at_1024 / 2), false},
      {"rising steps of two exponents",
       rising_through(1100.0, 0.5 + 5 * unit_at_1024 / 2 + unit_at_1024 / 1024), true},
      {"steps too large for the binade", steady(1100.0, 300.0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SweepState expected_sweep = c.sweep;
    std::vector<double> expected(4 * PHASE_BLOCK_SAMPLES);
    sequential_phases(expected_sweep, expected.data(), static_cast<int32_t>(expected.size()));
    SweepState sweep = c.sweep;
    SynthesisStats stats;
    std::vector<double> phases(expected.size());
    kernel.next_phases(sweep, phases.data(), PHASE_BLOCK_SAMPLES, stats, true);
    EXPECT_EQ(stats.one_pass_phase_blocks, c.takes_one_pass ? 1 : 0);
    kernel.next_phases(sweep, phases.data() + PHASE_BLOCK_SAMPLES,
                       static_cast<int32_t>(phases.size()) - PHASE_BLOCK_SAMPLES, stats, true);
    for (size_t i = 0; i < phases.size(); ++i) {
      ASSERT_EQ(std::bit_cast<uint64_t>(phases[i]), std::bit_cast<uint64_t>(expected[i]))
          << "sample " << i << ": " << phases[i] << " instead of " << expected[i];
    }
    EXPECT_EQ(sweep.phase, expected_sweep.phase);
  }
}

}  // namespace
