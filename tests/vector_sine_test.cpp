// At every vector level the vector sine's values stay within their bound,
// and the samples settled with it are exactly the platform sine's.
#include "vector_sine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "siren.hpp"
#include "synthesis_detail.hpp"
#include "test_support.hpp"

namespace {

std::vector<int16_t> platform_samples(const std::vector<double>& phases) {
  std::vector<int16_t> samples;
  for (const double phase : phases) {
    samples.push_back(siren_test::reference_sample(phase));
  }
  return samples;
}

class EveryLevel : public testing::TestWithParam<SynthesisLevel> {
 protected:
  const detail::LevelProbes& kernel() const { return *detail::level_probes(GetParam()); }
  // samples has room for them all.
  int32_t samples_from_phases(const std::vector<double>& phases, std::vector<int16_t>& samples) {
    return kernel().samples_from_phases(phases.data(), samples.data(),
                                        static_cast<int32_t>(phases.size()));
  }
};
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(EveryLevel);
INSTANTIATE_TEST_SUITE_P(VectorSine, EveryLevel, testing::ValuesIn(siren_test::vector_levels()),
                         siren_test::LevelName());

TEST_P(EveryLevel, SampleValuesStayWithinTheirErrorBound) {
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
  kernel().sample_values(x.data(), values.data(), static_cast<int32_t>(x.size()));
  double worst = 0.0;
  for (size_t i = 0; i < x.size(); ++i) {
    worst = std::max(worst, std::fabs(values[i] - std::sin(x[i]) * AMPLITUDE));
  }
  EXPECT_LE(worst, SAMPLE_VALUE_ERROR_BOUND);
}

TEST_P(EveryLevel, GivesThePlatformSineSamplesOneForOne) {
  // Ordinary phases, nearly all settled by the vector sine, in pieces that
  // end inside and at the edges of the blocks the vector sine works on.
  std::mt19937_64 random(777);
  std::uniform_real_distribution<double> uniform(-1e5, 1e5);
  for (const int count : {1, 63, 64, 65, 511, 512, 1000, 4096}) {
    SCOPED_TRACE(testing::Message() << count << " phases");
    std::vector<double> phases(static_cast<size_t>(count));
    for (double& phase : phases) {
      phase = uniform(random);
    }
    std::vector<int16_t> samples(phases.size());
    samples_from_phases(phases, samples);
    EXPECT_EQ(samples, platform_samples(phases));
  }
}

TEST_P(EveryLevel, SettlesNearWholeNumbersWithThePlatformSine) {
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
  const int32_t fallbacks = samples_from_phases(phases, samples);
  EXPECT_EQ(samples, platform_samples(phases));
  EXPECT_GT(fallbacks, 1000) << "the guard band was never exercised";
}

// The least width the guard band may have, in its units (2^-32): the vector
// sine's error and what the platform's sine is allowed besides (2.6e-11 of
// the sine, scaled). A narrower band would let a platform sine that keeps
// that promise lie on the other side of a whole number from the value the
// vector sine settled alone.
constexpr double PLATFORM_SINE_ALLOWANCE = 2.6e-11;
const int64_t NEEDED_BAND_UNITS = static_cast<int64_t>(
    std::floor((SAMPLE_VALUE_ERROR_BOUND + AMPLITUDE * PLATFORM_SINE_ALLOWANCE) * 0x1p32));
const auto BAND = static_cast<int64_t>(vector_sine::BAND_UNITS);

TEST_P(EveryLevel, RecomputesEveryValueWithinTheGuardBandOfAWholeNumber) {
  // Phases whose value at this level lies a chosen number of units from a
  // whole number, one at a time: a value within the band, either side and
  // up to its edges, goes to the platform sine; one a unit outside does not.
  // Small phases, and their mirror images past pi/2 (an odd multiple of pi
  // taken off), whose doubles lie close enough to reach every unit.
  struct Offset {
    int64_t units;
    bool recomputed;
  };
  const Offset offsets[] = {
      {-BAND - 1, false},
      {-BAND, true},
      {-NEEDED_BAND_UNITS, true},
      {-NEEDED_BAND_UNITS / 2, true},
      {-1, true},
      {0, true},
      {1, true},
      {NEEDED_BAND_UNITS / 2, true},
      {NEEDED_BAND_UNITS, true},
      {BAND, true},
      {BAND + 1, false},
  };
  // Value of one phase, in units from the whole number.
  const auto units_from = [&](double phase, double whole) {
    double value = 0.0;
    kernel().sample_values(&phase, &value, 1);
    return (value - whole) * 0x1p32;  // exact: the value lies close to it
  };
  for (const double whole : {-31999.0, -12345.0, -1.0, 0.0, 1.0, 2.0, 777.0, 16000.0, 31000.0}) {
    for (const bool mirrored : {false, true}) {
      for (const Offset& offset : offsets) {
        SCOPED_TRACE(testing::Message() << whole << (mirrored ? " past pi/2" : "") << ", "
                                        << offset.units << " units off");
        const auto target = static_cast<double>(offset.units);
        const double base = std::asin((whole + target * 0x1p-32) / AMPLITUDE);
        double phase = mirrored ? M_PI - base : base;
        // Newton's method on the level's own values, then a double at a
        // time where a step rounds to nothing; a quarter unit off at most,
        // so that the band's rounding of the value is never a tie.
        double error = units_from(phase, whole) - target;
        for (int tries = 0; tries < 200 && std::fabs(error) >= 0.25; ++tries) {
          const double units_per_radian = AMPLITUDE * std::cos(phase) * 0x1p32;
          double next = phase - error / units_per_radian;
          if (next == phase) {
            next = std::nextafter(phase, (error > 0) == (units_per_radian > 0) ? -1e300 : 1e300);
          }
          phase = next;
          error = units_from(phase, whole) - target;
        }
        ASSERT_LT(std::fabs(error), 0.25) << "no phase found for the value";
        const std::vector<double> phases = {phase};
        std::vector<int16_t> samples(1);
        EXPECT_EQ(samples_from_phases(phases, samples), offset.recomputed ? 1 : 0);
        EXPECT_EQ(samples, platform_samples(phases));
      }
    }
  }
}

TEST_P(EveryLevel, FallsBackOutsideTheVectorSineDomain) {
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
  const int32_t fallbacks = samples_from_phases(phases, samples);
  EXPECT_EQ(samples, platform_samples(phases));
  EXPECT_GE(fallbacks, 5);
}

}  // namespace
