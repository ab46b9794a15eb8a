// The exact phases must be the running sum of the one-sample-at-a-time
// loop, bit for bit, however the run is cut into pieces.
#include "sweep_phases.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "test_support.hpp"

namespace {

TEST(SweepPhases, GivesTheRunningSumInPiecesOfAnyLength) {
  // Pieces shorter and longer than the internal blocks, so that blocks start
  // everywhere: inside a cycle, at the turn of the sweep, across a binade.
  // Each piece also tells the largest magnitude among its phases.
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
      for (int32_t start = 0; start < total; start += length) {
        const int32_t count = std::min(length, total - start);
        const double largest = sweep.next(phases.data() + start, count);
        double expected_largest = 0.0;
        for (int32_t i = start; i < start + count; ++i) {
          expected_largest =
              std::max(expected_largest, std::fabs(expected[static_cast<size_t>(i)]));
        }
        ASSERT_EQ(largest, expected_largest) << "piece at sample " << start;
      }
      const auto mismatch = std::mismatch(phases.begin(), phases.end(), expected.begin());
      EXPECT_EQ(mismatch.first, phases.end())
          << "first difference at sample " << (mismatch.first - phases.begin());
    }
  }
}

TEST(SweepPhases, BlockOrderIsUndoneForWhatIsComputedFromIt) {
  // Whatever is computed one for one from phases in block order comes back in
  // sample order: here the index of each sample, recovered from its phase.
  const SirenSettings settings{1, 220, 440};
  std::vector<double> expected;
  siren_test::for_each_reference_phase(settings, 20000,
                                       [&](int64_t, double phase) { expected.push_back(phase); });
  for (const int32_t length : {64, 100, 512, 4096, 1000}) {
    SCOPED_TRACE(testing::Message() << "pieces of " << length);
    SweepPhases sweep(settings);
    const auto total = static_cast<int32_t>(expected.size());
    std::vector<int16_t> indices(expected.size());
    for (int32_t start = 0; start < total; start += length) {
      const int32_t count = std::min(length, total - start);
      std::vector<double> phases(static_cast<size_t>(count));
      sweep.next_in_block_order(phases.data(), count);
      for (int32_t i = 0; i < count; ++i) {
        // The phases rise strictly, so each one names its sample.
        const auto found =
            std::lower_bound(expected.begin(), expected.end(), phases[static_cast<size_t>(i)]);
        indices[static_cast<size_t>(start + i)] = static_cast<int16_t>(found - expected.begin());
      }
      put_in_sample_order(indices.data() + start, count);
    }
    for (int32_t i = 0; i < total; ++i) {
      ASSERT_EQ(indices[static_cast<size_t>(i)], static_cast<int16_t>(i)) << "sample " << i;
    }
  }
}

}  // namespace
