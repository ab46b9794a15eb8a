// At every vector level the vector sine's values stay within their bound,
// and the samples settled with it are exactly the platform sine's.
#include "vector_sine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "siren.hpp"
#include "synthesis_levels.hpp"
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
  const LevelKernel& kernel() const { return *level_kernel(GetParam()); }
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
