// The longest accepted period, 4869 s: 2,147,229,000 samples, a 4.3 GB file
// whose sizes lie past 2^31, made within 16 MiB of address space (so within
// 16 MiB of memory), as every run is. Checks the header and the last sample
// against the plain computation.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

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
  uint8_t last[2] = {};
  ASSERT_EQ(fseeko(file, -2, SEEK_END), 0);
  ASSERT_EQ(std::fread(last, 1, 2, file), 2u);
  std::fclose(file);

  const int64_t count = 2147229000;
  double last_phase = 0.0;
  siren_test::for_each_reference_phase({4869, 220, 440}, count,
                                       [&](int64_t, double phase) { last_phase = phase; });
  const auto expected = static_cast<uint16_t>(siren_test::reference_sample(last_phase));
  EXPECT_EQ(last[0] | last[1] << 8, expected) << "last phase " << last_phase;
}

}  // namespace
