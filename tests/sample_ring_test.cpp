// The ring between synthesis and file: whatever its size and whether a
// helper computes the samples or not, the file is the one the definition
// gives; a file that fails part way stops the synthesis and is removed.
#include "sample_ring.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "settings.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using siren_test::ScratchDir;

// The pipeline as the program runs it, into path.
int stream_to(const SirenSettings& settings, const RingOptions& options, const fs::path& path,
              WaveFileError* error) {
  SampleRing ring(settings, options);
  if (!ring.start()) {
    ADD_FAILURE() << "no memory for the ring";
    return 0;
  }
  EXPECT_EQ(ring.has_helper(), options.use_helper && settings.period_seconds > 0);
  WaveWriter writer;
  return writer.open(path.c_str(), sample_count_for(settings.period_seconds), error) &&
         ring.write_all(writer, error) && writer.finish(error);
}

struct RingCase {
  int32_t slots;
  bool use_helper;
};

const RingCase RING_CASES[] = {
    {1, true}, {2, true}, {DEFAULT_RING_SLOTS, true}, {1, false}, {DEFAULT_RING_SLOTS, false},
};

std::string describe(const RingCase& ring) {
  return std::to_string(ring.slots) + " slots, " + (ring.use_helper ? "helper" : "no helper");
}

TEST(SampleRing, WritesTheDefinedFileWhateverItsSize) {
  // A run shorter than one slot, runs that end inside a slot and at the
  // ring's end, and a run with no samples.
  const SirenSettings runs[] = {{2, 220, 440}, {1, -300, 25000}, {3, 440, 220}, {0, 220, 440}};
  for (const SirenSettings& settings : runs) {
    const std::vector<uint8_t> expected =
        siren_test::expected_file_bytes(siren_test::reference_siren(settings));
    for (const RingCase& ring : RING_CASES) {
      SCOPED_TRACE(testing::Message()
                   << settings.period_seconds << " s, " << settings.low_hz << " Hz to "
                   << settings.high_hz << " Hz, " << describe(ring));
      ScratchDir dir;
      WaveFileError error{};
      ASSERT_EQ(stream_to(settings, {ring.slots, ring.use_helper}, dir / "out.wav", &error), 1);
      EXPECT_TRUE(siren_test::read_file(dir / "out.wav") == expected);
    }
  }
}

TEST(SampleRing, GivesTheSameFileRunAfterRun) {
  // The two threads meet at different points from run to run; the file must
  // not depend on where.
  const SirenSettings settings{1, 440, 220};
  const std::vector<uint8_t> expected =
      siren_test::expected_file_bytes(siren_test::reference_siren(settings));
  ScratchDir dir;
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    WaveFileError error{};
    ASSERT_EQ(stream_to(settings, {2, true}, dir / "out.wav", &error), 1);
    ASSERT_TRUE(siren_test::read_file(dir / "out.wav") == expected);
  }
}

TEST(SampleRing, StopsAndRemovesTheFileWhenAWriteFails) {
  // The file may grow by the header and so many slots, then writes fail.
  for (const RingCase& ring : RING_CASES) {
    for (const int slots_that_fit : {0, 1, 5, 20}) {
      SCOPED_TRACE(testing::Message() << describe(ring) << ", " << slots_that_fit << " slots fit");
      ScratchDir dir;
      const fs::path path = dir / "out.wav";
      WaveFileError error{};
      int streamed = 0;
      {
        const siren_test::FileSizeLimit limit(
            WAVE_HEADER_SIZE + uint64_t{2} * SLOT_SAMPLES * static_cast<uint64_t>(slots_that_fit));
        streamed = stream_to({3, 220, 440}, {ring.slots, ring.use_helper}, path, &error);
      }
      EXPECT_EQ(streamed, 0);
      EXPECT_STREQ(error.action, "write");
      EXPECT_EQ(error.system_error, EFBIG);
      EXPECT_FALSE(fs::exists(path));
    }
  }
}

}  // namespace
