// Synthesis and output together: the file must be the same as when the
// samples are computed first, and a failing file is reported as such.
#include "render_and_save.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "test_support.hpp"

namespace {

using siren_test::ScratchDir;

TEST(RenderAndSave, WritesTheSameFileAsComputingFirst) {
  // Runs that fit in the head of the buffer the writer backs itself (the
  // default among them), and longer ones, where a second helper joins in.
  const SirenSettings cases[] = {{2, 220, 440}, {1, -300, 25000}, {0, 220, 440}, {3, 440, 220}};
  for (const SirenSettings& settings : cases) {
    SCOPED_TRACE(testing::Message() << settings.period_seconds << " s, " << settings.low_hz
                                    << " Hz to " << settings.high_hz << " Hz");
    ScratchDir dir;
    SampleBuffer buffer{};
    ASSERT_EQ(obtain_sample_buffer(settings.period_seconds * 441000, &buffer), 1);
    WaveFileError error{};
    const int saved = render_and_save_siren(settings, buffer, (dir / "out.wav").c_str(), &error);
    release_sample_buffer(&buffer);
    ASSERT_EQ(saved, 1);
    EXPECT_TRUE(siren_test::read_file(dir / "out.wav") ==
                siren_test::expected_file_bytes(siren_test::reference_siren(settings)));
  }
}

TEST(RenderAndSave, GivesTheSameFileRunAfterRun) {
  // The threads share the work differently from run to run; the file must
  // not depend on how.
  const SirenSettings settings{1, 440, 220};
  const std::vector<uint8_t> expected =
      siren_test::expected_file_bytes(siren_test::reference_siren(settings));
  ScratchDir dir;
  for (int run = 0; run < 25; ++run) {
    SCOPED_TRACE(run);
    SampleBuffer buffer{};
    ASSERT_EQ(obtain_sample_buffer(441000, &buffer), 1);
    WaveFileError error{};
    const int saved = render_and_save_siren(settings, buffer, (dir / "out.wav").c_str(), &error);
    release_sample_buffer(&buffer);
    ASSERT_EQ(saved, 1);
    ASSERT_TRUE(siren_test::read_file(dir / "out.wav") == expected);
  }
}

TEST(RenderAndSave, ReportsAFailingFileOnceTheSynthesisHasStopped) {
  ScratchDir dir;
  struct Case {
    std::string path;
    const char* action;
    int system_error;
  };
  const Case cases[] = {
      {(dir / "missing" / "out.wav").string(), "create", ENOENT},
      {"/dev/full", "write", ENOSPC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    SampleBuffer buffer{};
    ASSERT_EQ(obtain_sample_buffer(10 * 441000, &buffer), 1);
    WaveFileError error{};
    EXPECT_EQ(render_and_save_siren({10, 220, 440}, buffer, c.path.c_str(), &error), 0);
    release_sample_buffer(&buffer);
    EXPECT_STREQ(error.action, c.action);
    EXPECT_EQ(error.system_error, c.system_error);
  }
}

}  // namespace
