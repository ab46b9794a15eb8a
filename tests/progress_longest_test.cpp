// The longest accepted run, 4869 s (4.3 GB), on a terminal: the progress
// line shows and goes, and the file is exact to the last sample.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

TEST(ProgressLongestRun, ShowsTheLineAndWritesTheWholeFile) {
  // On one processor, so that the run lasts past the line's first second
  // however fast the machine: on all of a fast machine's processors it can
  // be over in less.
  siren_test::ScratchDir dir;
  const siren_test::WatchedRun run = siren_test::run_siren_watched(
      dir.path(), {"4869"}, siren_test::ProgramOutput::TERMINAL, {}, {.processors = 1});
  if (!run.started) {
    GTEST_SKIP() << "no pseudo-terminal to be had";
  }
  EXPECT_EQ(run.exit_status, 0) << run.output;
  EXPECT_NE(run.output.find(" of 4294.5 MB written ("), std::string::npos) << run.output;
  std::vector<std::string> shown = siren_test::screen_of(run.output);
  std::erase(shown, "");
  EXPECT_EQ(shown, std::vector<std::string>{}) << run.output;
  EXPECT_TRUE(siren_test::holds_the_run(dir / "sirene.wav", {4869, 220, 440}));
}

}  // namespace
