// The ring between synthesis and file: whatever its size, whether a helper
// computes the samples or not, and whether the writer computes some of them
// too, the file is the one the definition gives; a file that fails part way
// stops the synthesis and is removed.
#include "sample_ring.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "settings.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using siren_test::ScratchDir;

// The pipeline as the program runs it, into path. *writer_slots, if given,
// becomes how many slots the writer computed.
int stream_to(const SirenSettings& settings, const RingOptions& options, const fs::path& path,
              WaveFileError* error, int64_t* writer_slots = nullptr) {
  SampleRing ring(settings, options);
  if (!ring.start()) {
    ADD_FAILURE() << "no memory for the ring";
    return 0;
  }
  EXPECT_EQ(ring.has_helper(), options.use_helper && settings.period_seconds > 0);
  WaveWriter writer;
  const int streamed =
      writer.open(path.c_str(), sample_count_for(settings.period_seconds), error) &&
      ring.write_all(writer, error) && writer.finish(error);
  if (writer_slots != nullptr) {
    *writer_slots = ring.slots_computed_by_writer();
  }
  return streamed;
}

struct RingCase {
  int32_t slots;
  int32_t running_lead;  // slots the helper may be ahead once writing has begun
  bool use_helper;
  bool writer_computes;

  // Where the writer computes too, the synthesis is the plain definition, so
  // that it is slower than writing and the writer has slots to compute.
  RingOptions options() const {
    return RingOptions{slots, use_helper, writer_computes ? SynthesisLevel::PLAIN : best_level(),
                       writer_computes, running_lead};
  }
};

const RingCase RING_CASES[] = {
    {1, 1, true, false},  {2, 2, true, false},
    {8, 2, true, false},  {DEFAULT_RING_SLOTS, RUNNING_LEAD_SLOTS, true, false},
    {1, 1, true, true},   {2, 2, true, true},
    {8, 2, true, true},   {DEFAULT_RING_SLOTS, RUNNING_LEAD_SLOTS, true, true},
    {1, 1, false, false}, {DEFAULT_RING_SLOTS, RUNNING_LEAD_SLOTS, false, false},
};

std::string describe(const RingCase& ring) {
  return std::to_string(ring.slots) + " slots (lead " + std::to_string(ring.running_lead) + "), " +
         (ring.use_helper ? "helper" : "no helper") +
         (ring.writer_computes ? ", writer computes too" : "");
}

TEST(SampleRing, WritesTheDefinedFileWhateverItsSize) {
  // Runs that end inside a slot (27, 54 and 81 slots, rising, falling and
  // sweeping through zero), and a run with no samples.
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
      int64_t writer_slots = 0;
      ASSERT_EQ(stream_to(settings, ring.options(), dir / "out.wav", &error, &writer_slots), 1);
      EXPECT_TRUE(siren_test::read_file(dir / "out.wav") == expected);
      // Once the writer has begun, the helper offers it slots whenever it
      // has taken the last ones, so it computes some wherever the run is
      // longer than the ring (and a slot or two): until the first write
      // the helper fills the ring alone, and a run that fits in it may be
      // done by then.
      const int64_t slots_in_run =
          (sample_count_for(settings.period_seconds) + SLOT_SAMPLES - 1) / SLOT_SAMPLES;
      if (ring.writer_computes && slots_in_run >= ring.slots + 2) {
        EXPECT_GT(writer_slots, 0);
      } else if (!ring.writer_computes) {
        EXPECT_EQ(writer_slots, 0);
      }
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
    const RingCase ring{2, 2, true, run % 2 == 0 ? false : true};
    ASSERT_EQ(stream_to(settings, ring.options(), dir / "out.wav", &error), 1);
    ASSERT_TRUE(siren_test::read_file(dir / "out.wav") == expected);
  }
}

TEST(SampleRing, FillsTheWholeRingBeforeTheFirstWriteAndOnlyTheLeadAfter) {
  // While the file is being opened the helper computes as far as the ring
  // reaches, not only its running lead; once writing has begun it stays
  // within the lead, and the file is the defined one.
  const SirenSettings settings{3, 220, 440};
  const std::vector<uint8_t> expected =
      siren_test::expected_file_bytes(siren_test::reference_siren(settings));
  const RingCase ring{8, 2, true, false};
  SampleRing sample_ring(settings, ring.options());
  ASSERT_EQ(sample_ring.start(), 1);
  ASSERT_TRUE(sample_ring.has_helper());
  const auto filled_settles_at = [&sample_ring](int64_t expected_slots) {
    for (int tries = 0; tries < 500 && sample_ring.slots_filled() < expected_slots; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Give a helper that would go too far the time to do it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return sample_ring.slots_filled();
  };
  EXPECT_EQ(filled_settles_at(ring.slots), ring.slots);

  ScratchDir dir;
  WaveWriter writer;
  WaveFileError error{};
  ASSERT_EQ(
      writer.open((dir / "out.wav").c_str(), sample_count_for(settings.period_seconds), &error), 1);
  // The first piece writes every filled slot up to the ring's end.
  ASSERT_EQ(sample_ring.write_some(writer, 1, &error), 1);
  const int64_t written = sample_ring.samples_written() / SLOT_SAMPLES;
  EXPECT_EQ(written, ring.slots);
  EXPECT_EQ(filled_settles_at(written + ring.running_lead), written + ring.running_lead);
  ASSERT_EQ(sample_ring.write_all(writer, &error), 1);
  ASSERT_EQ(writer.finish(&error), 1);
  EXPECT_TRUE(siren_test::read_file(dir / "out.wav") == expected);
}

TEST(SampleRing, TheWriterComputesSlotsRatherThanWait) {
  // One sine a sample is far slower than writing: the writer, which would
  // wait for nearly every slot, computes some of them; the file is the same.
  const SirenSettings settings{3, 220, 440};
  const std::vector<uint8_t> expected =
      siren_test::expected_file_bytes(siren_test::reference_siren(settings));
  ScratchDir dir;
  WaveFileError error{};
  int64_t writer_slots = 0;
  // A ring shorter than the run: the helper cannot have computed it all
  // before the writer begins.
  ASSERT_EQ(stream_to(settings, RingOptions{8, true, SynthesisLevel::PLAIN, true, 2},
                      dir / "out.wav", &error, &writer_slots),
            1);
  EXPECT_TRUE(siren_test::read_file(dir / "out.wav") == expected);
  EXPECT_GT(writer_slots, 0);
}

// The same at every vector level: the slots offered to the writer are
// computed from a copy of the synthesis as it stood, while the helper moves
// on past them computing only their phases, so each level's copy and skip
// must meet where the helper resumes.
class EveryLevel : public testing::TestWithParam<SynthesisLevel> {};
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(EveryLevel);
INSTANTIATE_TEST_SUITE_P(SampleRing, EveryLevel, testing::ValuesIn(siren_test::vector_levels()),
                         siren_test::LevelName());

TEST_P(EveryLevel, TheWriterComputesOfferedSlotsToTheDefinedFile) {
  // Longer than the ring, so that offers begin with the first write; rising
  // and falling, and a run whose phases leave the vector sine's domain.
  const SirenSettings runs[] = {{3, 220, 440}, {3, 440, 220}, {3, 2147483647, -2147483647 - 1}};
  for (const SirenSettings& settings : runs) {
    SCOPED_TRACE(testing::Message() << settings.period_seconds << " s, " << settings.low_hz
                                    << " Hz to " << settings.high_hz << " Hz");
    const std::vector<uint8_t> expected =
        siren_test::expected_file_bytes(siren_test::reference_siren(settings));
    ScratchDir dir;
    WaveFileError error{};
    int64_t writer_slots = 0;
    ASSERT_EQ(stream_to(settings, RingOptions{8, true, GetParam(), true, 2}, dir / "out.wav",
                        &error, &writer_slots),
              1);
    EXPECT_TRUE(siren_test::read_file(dir / "out.wav") == expected);
    EXPECT_GT(writer_slots, 0);
  }
}

TEST(SampleRing, WritesInPiecesTheFileItWritesAtOnce) {
  // A caller that takes the run a piece at a time (to show how far it is)
  // gets the same file, each piece at least as long as asked for and the
  // count of samples written right after each.
  const SirenSettings settings{3, 440, 220};
  const int64_t total = sample_count_for(settings.period_seconds);
  const std::vector<uint8_t> expected =
      siren_test::expected_file_bytes(siren_test::reference_siren(settings));
  for (const RingCase& ring : RING_CASES) {
    for (const int64_t piece :
         {int64_t{1}, int64_t{SLOT_SAMPLES}, int64_t{5} * SLOT_SAMPLES + 3, int64_t{1} << 20}) {
      SCOPED_TRACE(testing::Message() << describe(ring) << ", pieces of " << piece);
      ScratchDir dir;
      SampleRing sample_ring(settings, ring.options());
      ASSERT_EQ(sample_ring.start(), 1);
      WaveWriter writer;
      WaveFileError error{};
      ASSERT_EQ(writer.open((dir / "out.wav").c_str(), total, &error), 1);
      EXPECT_EQ(sample_ring.samples_written(), 0);
      int pieces = 0;
      while (!sample_ring.all_written()) {
        const int64_t before = sample_ring.samples_written();
        ASSERT_EQ(sample_ring.write_some(writer, piece, &error), 1);
        EXPECT_GE(sample_ring.samples_written(), std::min(before + piece, total));
        ASSERT_LE(sample_ring.samples_written(), total);
        ASSERT_LT(++pieces, 10000) << "no end to the pieces";
      }
      EXPECT_EQ(sample_ring.samples_written(), total);
      // Nothing is left to write.
      EXPECT_EQ(sample_ring.write_some(writer, piece, &error), 1);
      EXPECT_EQ(sample_ring.write_all(writer, &error), 1);
      ASSERT_EQ(writer.finish(&error), 1);
      EXPECT_TRUE(siren_test::read_file(dir / "out.wav") == expected);
    }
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
        streamed = stream_to({3, 220, 440}, ring.options(), path, &error);
      }
      EXPECT_EQ(streamed, 0);
      EXPECT_STREQ(error.action, "write");
      EXPECT_EQ(error.system_error, EFBIG);
      EXPECT_FALSE(fs::exists(path));
    }
  }
}

}  // namespace
