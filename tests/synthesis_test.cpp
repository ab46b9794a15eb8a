// Every vector level the machine runs must give exactly the samples of the
// one-sine-per-sample definition, for any settings, in pieces of any length;
// and the level is chosen by what the processor has, or by name.
#include "synthesis.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "cpu_features.hpp"
#include "settings.hpp"
#include "siren.hpp"
#include "synthesis_detail.hpp"
#include "synthesis_levels.hpp"
#include "test_support.hpp"

namespace {

// Whether this program and processor have the level of that name.
bool is_available(const char* name) {
  const LevelList& levels = available_levels();
  return std::any_of(levels.begin(), levels.end(), [&](SynthesisLevel level) {
    return std::strcmp(synthesis_level_name(level), name) == 0;
  });
}

// What the build has: every vector level of the processor family it is for,
// by the level files built, or none.
enum class Family { NONE, X86, ARM64 };

Family family_built() {
  if (std::string(SIREN_LEVEL_FILE_NAMES).empty()) {
    return Family::NONE;
  }
#if defined(__x86_64__) || defined(__i386__)
  return Family::X86;
#else
  return Family::ARM64;
#endif
}

// What a processor with the features runs in this build: its best level and
// the names offered in a message, written out.
struct FeatureCase {
  X86Features features;
  const char* best;
  const char* names;
};

std::vector<FeatureCase> feature_cases() {
  const X86Features none{};
  const X86Features avx2{.avx2_fma = true};
  const X86Features avx512{.avx2_fma = true, .avx512_f_dq_bw_vl = true};
  switch (family_built()) {
    case Family::X86:
      return {{none, "sse2", "auto, sse2 or off"},
              {avx2, "avx2", "auto, avx2, sse2 or off"},
              {avx512, "avx512", "auto, avx512, avx2, sse2 or off"}};
    case Family::ARM64:
      // The x86 features are never asked; every ARM64 processor has NEON.
      return {{none, "neon", "auto, neon or off"},
              {avx2, "neon", "auto, neon or off"},
              {avx512, "neon", "auto, neon or off"}};
    case Family::NONE:
      break;
  }
  return {
      {none, "off", "auto or off"}, {avx2, "off", "auto or off"}, {avx512, "off", "auto or off"}};
}

std::string describe(const X86Features& features) {
  return std::string("AVX2 and FMA ") + (features.avx2_fma ? "yes" : "no") + ", AVX-512 " +
         (features.avx512_f_dq_bw_vl ? "yes" : "no");
}

std::string describe(const SirenSettings& settings) {
  return std::to_string(settings.period_seconds) + " s, " + std::to_string(settings.low_hz) +
         " Hz to " + std::to_string(settings.high_hz) + " Hz";
}

// count samples of the run from sample first, by the plain definition and
// at the level (which skips to them as it does for the writer's slots), the
// level's in pieces of the given length; the index of the first difference
// from first, or -1.
int64_t first_difference(const SirenSettings& settings, SynthesisLevel level, int64_t first,
                         int64_t count, int64_t piece) {
  std::vector<int16_t> plain(static_cast<size_t>(count));
  PlainSiren definition(settings);
  definition.skip(first);
  definition.next(plain.data(), count);
  std::vector<int16_t> fast(static_cast<size_t>(count));
  SirenSynthesis synthesis(settings, level);
  synthesis.skip(first);
  for (int64_t start = 0; start < count; start += piece) {
    synthesis.next(fast.data() + start, std::min(piece, count - start));
  }
  const auto mismatch = std::mismatch(fast.begin(), fast.end(), plain.begin());
  return mismatch.first == fast.end() ? -1 : mismatch.first - fast.begin();
}

class EveryLevel : public testing::TestWithParam<SynthesisLevel> {};
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(EveryLevel);
INSTANTIATE_TEST_SUITE_P(Synthesis, EveryLevel, testing::ValuesIn(siren_test::vector_levels()),
                         siren_test::LevelName());

TEST_P(EveryLevel, GivesTheSamplesOfTheDefinition) {
  struct Case {
    SirenSettings settings;
    int64_t count;      // samples compared; 0: the whole run
    int64_t first = 0;  // the first of them
  };
  // The longest period's first turn, where the sweep changes direction.
  constexpr int64_t LONGEST_TURN = int64_t{MAX_PERIOD_SECONDS} * SAMPLE_RATE / 2;
  const Case cases[] = {
      {{2, 220, 440}, 0},
      {{1, 100, 1000}, 0},
      {{1, 1, 1}, 0},  // a slow phase: many binades crossed, small steps
      // Falling first, and steady.
      {{3, 440, 220}, 0},
      {{1, 440, 440}, 0},
      {{1, 0, 0}, 0},
      // Negative frequencies run the phase backwards; through zero, the
      // steps change sign within a half cycle.
      {{1, -220, -440}, 0},
      {{1, -300, 300}, 0},
      {{1, 0, 44100}, 0},
      {{1, 30000, 90000}, 0},
      // Steps so large that few blocks stay in a binade, and phases beyond
      // the vector sine's domain, where every sample comes from the platform
      // sine: frequencies near 2^31.
      {{1, 1000000000, 1000000000}, 0},
      {{1, 1, 1000000000}, 0},
      {{1, -1000000000, 1000000000}, 0},
      // Differences that need 33 bits, both ways.
      {{1, -2000000000, 2000000000}, 0},
      {{1, -2147483647 - 1, 2147483647}, 0},
      {{1, 2147483647, -2147483647 - 1}, 0},
      {{1, 2147483647, 2147483647}, 0},
      {{60, 220, 440}, 0},
      // The longest period: the slowest sweep, the largest half cycle.
      {{4869, 220, 440}, 4000000},
      {{4869, 2147483647, -2147483647 - 1}, 1000000},
      {{4869, 220, 440}, 4000000, LONGEST_TURN - 2000000},
      {{4869, 440, 220}, 4000000, LONGEST_TURN - 2000000},
      {{4869, -20000, 20000}, 4000000, LONGEST_TURN - 2000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.settings) + ", from sample " + std::to_string(c.first));
    const int64_t count = c.count != 0 ? c.count : int64_t{c.settings.period_seconds} * 441000;
    // Pieces that are not a whole number of blocks, so that blocks start
    // everywhere.
    EXPECT_EQ(first_difference(c.settings, GetParam(), c.first, count, 16384 + 100), -1);
  }
}

// Seeded random settings on every level: tests/level_check.cpp, a program of
// its own that the cross check runs on the other targets too.

TEST_P(EveryLevel, TakesTheShortcutsOnOrdinaryRuns) {
  // A level that silently always fell back would pass the tests above.
  SirenSynthesis synthesis({2, 220, 440}, GetParam());
  std::vector<int16_t> samples(882000);
  synthesis.next(samples.data(), 882000);
  const SynthesisStats stats = synthesis.stats();
  EXPECT_EQ(stats.blocks, (882000 + PHASE_BLOCK_SAMPLES - 1) / PHASE_BLOCK_SAMPLES);
  // All but the blocks with a turn of the sweep, the first ones near zero
  // and a few that cross a binade or meet a halfway step.
  EXPECT_GT(stats.one_pass_phase_blocks * 100, stats.blocks * 96);
  // And never a block with a turn: the 19 turns (every 44100 samples, never
  // on a block's edge) and the first block, whose phase starts at zero, are
  // summed one by one.
  EXPECT_GE(stats.sequential_phase_blocks, 19 + 1);
  EXPECT_GT(stats.sine_fallbacks, 0);
  EXPECT_LT(stats.sine_fallbacks * 10000, 882000);
}

TEST(RenderSiren, GivesTheFirstSamplesOfTheRunAtEveryLevel) {
  // The plain definition included, which is all a build without vector
  // levels has.
  const SirenSettings settings{1, 440, 220};
  const int64_t count = 100003;
  std::vector<int16_t> expected(static_cast<size_t>(count));
  PlainSiren(settings).next(expected.data(), count);
  for (const SynthesisLevel level : available_levels()) {
    SCOPED_TRACE(synthesis_level_name(level));
    std::vector<int16_t> samples(static_cast<size_t>(count));
    detail::render_siren(settings, samples.data(), count, level);
    EXPECT_TRUE(samples == expected);
  }
}

TEST(SynthesisLevel, ThoseAProcessorRunsFollowItsFeatures) {
  for (const FeatureCase& c : feature_cases()) {
    SCOPED_TRACE(describe(c.features));
    const LevelList levels = levels_for(c.features);
    ASSERT_FALSE(levels.empty());
    EXPECT_STREQ(synthesis_level_name(levels.front()), c.best);
    EXPECT_EQ(levels.back(), SynthesisLevel::PLAIN);
    char names[100];
    write_level_names(levels, names, sizeof names);
    EXPECT_STREQ(names, c.names);
    // Cut short where the buffer ends, and still ended.
    char cut[6] = "?????";
    write_level_names(levels, cut, sizeof cut);
    EXPECT_EQ(std::string(cut), std::string(c.names, 5));
  }
}

TEST(SynthesisLevel, TheBestIsChosenUnlessOneIsNamed) {
  // This processor's levels, as the features the test reads give them.
  const X86Features& features = x86_features();
  const std::vector<FeatureCase> cases = feature_cases();
  const auto here = std::find_if(cases.begin(), cases.end(), [&](const FeatureCase& c) {
    return c.features.avx2_fma == features.avx2_fma &&
           c.features.avx512_f_dq_bw_vl == features.avx512_f_dq_bw_vl;
  });
  ASSERT_NE(here, cases.end()) << describe(features);
  SCOPED_TRACE(describe(features));
  EXPECT_STREQ(synthesis_level_name(best_level()), here->best);
  EXPECT_STREQ(available_level_names(), here->names);
  for (const char* unset : {static_cast<const char*>(nullptr), "", "auto"}) {
    SynthesisLevel level = SynthesisLevel::PLAIN;
    EXPECT_EQ(choose_level(unset, &level), LevelChoice::CHOSEN);
    EXPECT_STREQ(synthesis_level_name(level), here->best);
  }
  const LevelList& levels = available_levels();
  ASSERT_FALSE(levels.empty());
  EXPECT_EQ(levels.back(), SynthesisLevel::PLAIN);
  for (const SynthesisLevel available : levels) {
    // Starting from another level, so that a choice that changed nothing
    // shows.
    SynthesisLevel level =
        available == SynthesisLevel::PLAIN ? levels.front() : SynthesisLevel::PLAIN;
    EXPECT_EQ(choose_level(synthesis_level_name(available), &level), LevelChoice::CHOSEN);
    EXPECT_EQ(level, available);
  }
}

TEST(SynthesisLevel, IsPrintedByItsName) {
  EXPECT_EQ(testing::PrintToString(SynthesisLevel::PLAIN), "off");
  for (const SynthesisLevel level : available_levels()) {
    EXPECT_EQ(testing::PrintToString(level), synthesis_level_name(level));
  }
}

TEST(SynthesisLevel, EveryLevelFileBuiltHasItsRow) {
  // A level file without its row in the table would be built and never
  // run. (A row without its file fails to link.)
  const std::string file_names = SIREN_LEVEL_FILE_NAMES;
  if (file_names.empty()) {
    GTEST_SKIP() << "no level files in this build";
  }
  const std::span<const char* const> known = known_level_names();
  std::istringstream names(file_names);
  std::string name;
  while (std::getline(names, name, ',')) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(
        std::any_of(known.begin(), known.end(), [&](const char* row) { return name == row; }));
  }
}

TEST(SynthesisLevel, RefusesUnknownNamesAndLevelsThisProcessorLacks) {
  for (const char* name : {"avx1024", "AVX2", "avx2 ", "none", "on"}) {
    SynthesisLevel level = SynthesisLevel::PLAIN;
    EXPECT_EQ(choose_level(name, &level), LevelChoice::UNKNOWN_NAME) << name;
  }
  // Every level known by name that this program or processor lacks is
  // refused as lacking; a level of the other processor family is one of
  // them, known by name and never built.
  for (const char* known : known_level_names()) {
    if (!is_available(known)) {
      SCOPED_TRACE(known);
      SynthesisLevel level = SynthesisLevel::PLAIN;
      EXPECT_EQ(choose_level(known, &level), LevelChoice::NOT_AVAILABLE);
    }
  }
#if defined(__x86_64__) || defined(__i386__)
  const char* const other_family = "neon";
#else
  const char* const other_family = "sse2";
#endif
  EXPECT_FALSE(is_available(other_family));
  SynthesisLevel refused = SynthesisLevel::PLAIN;
  EXPECT_EQ(choose_level(other_family, &refused), LevelChoice::NOT_AVAILABLE);
}

#if defined(__x86_64__) || defined(__i386__)
// The compiler runtime's reader is the reference for what this processor
// has. (The cross check runs the program on older processors under qemu.)
TEST(SynthesisLevel, TheProcessorsLevelsAreThoseTheCompilersReaderSees) {
  const LevelList& levels = available_levels();
  if (levels.size() == 1) {
    GTEST_SKIP() << "no x86 vector levels in this build";
  }
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") &&
                      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw") &&
                      __builtin_cpu_supports("avx512vl");
  // Every x86 build is compiled for SSE2, so its level needs nothing asked.
  EXPECT_TRUE(is_available("sse2"));
  EXPECT_EQ(is_available("avx2"), avx2);
  EXPECT_EQ(is_available("avx512"), avx512);
}
#endif

}  // namespace
