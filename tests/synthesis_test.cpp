// The chosen synthesis path must give exactly the samples of the
// one-sine-per-sample definition, for any settings, in pieces of any length.
#include "synthesis.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "siren.hpp"
#include "sweep_phases.hpp"
#include "test_support.hpp"

namespace {

using siren_test::run_in_pieces;

TEST(Synthesis, GivesTheSameSamplesAsOneSinePerSample) {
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
    const std::vector<int16_t> plain = run_in_pieces<PlainSiren>(settings, 1 << 20);
    // Pieces that are not a whole number of blocks, so that blocks start
    // everywhere.
    const std::vector<int16_t> chosen = run_in_pieces<SirenSynthesis>(settings, 16384 + 100);
    ASSERT_EQ(chosen.size(), plain.size());
    const auto mismatch = std::mismatch(chosen.begin(), chosen.end(), plain.begin());
    EXPECT_EQ(mismatch.first, chosen.end())
        << "first difference at sample " << (mismatch.first - chosen.begin());
  }
}

#if SIREN_FAST_SYNTHESIS
TEST(Synthesis, UsesTheShortcutsOnOrdinaryRuns) {
  // A fast path that silently always fell back would pass the test above.
  SirenSynthesis synthesis({2, 220, 440});
  std::vector<int16_t> samples(882000);
  synthesis.next(samples.data(), 882000);
  const SynthesisStats stats = synthesis.stats();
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
#endif

}  // namespace
