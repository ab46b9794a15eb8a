// The longest accepted period, 4869 s: 2,147,229,000 samples, a 4.3 GB file
// whose sizes lie past 2^31, made within 16 MiB of address space (so within
// 16 MiB of memory), as every run is. Every sample is checked: each against
// the library's synthesis, and the first and last of every slot of the
// ring (where the pieces the program computes meet) against the plain
// computation of the definition.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "sample_ring.hpp"
#include "synthesis.hpp"
#include "test_support.hpp"
#include "wave_file.hpp"

namespace {

namespace fs = std::filesystem;

TEST(LongestRun, WritesAllSamplesOf4869Seconds) {
  siren_test::ScratchDir dir;
  const siren_test::ProgramResult result =
      siren_test::run_siren(dir.path(), {"4869"}, {.address_space_bytes = 16u << 20});
  ASSERT_EQ(result.exit_status, 0) << result.standard_error;
  EXPECT_EQ(result.standard_output + result.standard_error, "");
  const fs::path path = dir / "sirene.wav";
  ASSERT_EQ(fs::file_size(path), 4294458044u);

  std::FILE* file = std::fopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  WaveHeader header{};
  ASSERT_EQ(std::fread(header.data(), 1, header.size(), file), header.size());
  EXPECT_EQ(header, build_wave_header(2147229000));

  // The file is read a piece at a time; the definition's phases are summed
  // through all of it, one sample after another.
  const SirenSettings settings{4869, 220, 440};
  const int64_t count = 2147229000;
  constexpr int64_t PIECE = int64_t{1} << 20;
  SirenSynthesis synthesis(settings);
  std::vector<int16_t> from_file(PIECE);
  std::vector<int16_t> synthesised(PIECE);
  int64_t piece_start = 0;
  int64_t piece_end = 0;
  int64_t pieces_differing = 0;
  int64_t slot_ends_checked = 0;
  int64_t slot_ends_differing = 0;
  bool readable = true;
  siren_test::for_each_reference_phase(settings, count, [&](int64_t i, double phase) {
    if (i == piece_end && readable) {
      piece_start = piece_end;
      const auto n = static_cast<size_t>(std::min(PIECE, count - piece_start));
      readable = std::fread(from_file.data(), sizeof(int16_t), n, file) == n;
      synthesis.next(synthesised.data(), static_cast<int64_t>(n));
      if (!readable || !std::equal(from_file.begin(), from_file.begin() + static_cast<ptrdiff_t>(n),
                                   synthesised.begin())) {
        ADD_FAILURE_AT(__FILE__, __LINE__) << "samples differ in the piece from " << piece_start;
        ++pieces_differing;
      }
      piece_end = piece_start + static_cast<int64_t>(n);
    }
    const int64_t in_slot = i % SLOT_SAMPLES;
    if (readable && (in_slot == 0 || in_slot == SLOT_SAMPLES - 1 || i == count - 1)) {
      ++slot_ends_checked;
      const int16_t expected = siren_test::reference_sample(phase);
      if (from_file[static_cast<size_t>(i - piece_start)] != expected &&
          ++slot_ends_differing <= 10) {
        ADD_FAILURE_AT(__FILE__, __LINE__)
            << "sample " << i << " is " << from_file[static_cast<size_t>(i - piece_start)]
            << " where the definition gives " << expected << " (phase " << phase << ")";
      }
    }
  });
  EXPECT_TRUE(readable) << "the file ends early";
  EXPECT_EQ(std::fgetc(file), EOF) << "the file goes on past its samples";
  std::fclose(file);
  EXPECT_EQ(pieces_differing, 0);
  EXPECT_EQ(slot_ends_differing, 0);
  // Both ends of each of the 131,057 slots (the last one partial).
  EXPECT_EQ(slot_ends_checked, 2 * ((count + SLOT_SAMPLES - 1) / SLOT_SAMPLES));
}

}  // namespace
