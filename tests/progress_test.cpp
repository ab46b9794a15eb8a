// The built program's progress line: on a terminal a long run shows how much
// of the file is written and leaves the terminal clean, also when it fails;
// with standard error a pipe or a file it prints nothing, as always. Most
// runs write into a named pipe read at a pace, which makes them last past
// the line's first second without computing more samples.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using siren_test::FifoReader;
using siren_test::ProgramOutput;
using siren_test::ScratchDir;
using siren_test::screen_of;

// A run into a pipe read at 6 MB/s: 8.8 MB, about 1.5 s. The program looks
// at its line every 2 MiB written; the fourth look comes 1.3 s at least
// into the run, past the line's first second, so the line is drawn at
// least once however fast the machine.
const std::vector<std::string> PACED_RUN_ARGS = {"10"};
const SirenSettings PACED_RUN_SETTINGS{10, 220, 440};
const char* const PACED_RUN_TOTAL = " of 8.8 MB written (";
constexpr uint64_t PACE_BYTES_PER_SECOND = 6000000;

// The paced run's bytes, as the plain definition gives them.
const std::vector<uint8_t>& paced_run_bytes() {
  static const std::vector<uint8_t> bytes =
      siren_test::expected_file_bytes(siren_test::reference_siren(PACED_RUN_SETTINGS));
  return bytes;
}

// A run into a regular file that lasts long enough to be watched, where the
// file's fate is what is checked: with one sine a sample on two
// processors, seconds even on a fast machine, 882 MB.
const std::vector<std::string> LONG_RUN_ARGS = {"1000"};
const char* const LONG_RUN_TOTAL = " of 882.0 MB written (";
const siren_test::Environment PLAIN = {"SIREN_SIMD=off"};
// Two processors (or all where there are fewer): the run's pace does not
// follow the machine's size.
constexpr int TWO = 2;

std::vector<std::string> shown_lines(const std::string& output) {
  std::vector<std::string> lines = screen_of(output);
  std::erase(lines, "");
  return lines;
}

TEST(Progress, ALongRunOnATerminalShowsHowFarItIsAndLeavesTheLineClean) {
  ScratchDir dir;
  FifoReader file(dir / "sirene.wav", PACE_BYTES_PER_SECOND);
  ASSERT_TRUE(file.made());
  const siren_test::WatchedRun run =
      siren_test::run_siren_watched(dir.path(), PACED_RUN_ARGS, ProgramOutput::TERMINAL);
  const std::vector<uint8_t> written = file.finish();
  if (!run.started) {
    GTEST_SKIP() << "no pseudo-terminal to be had";
  }
  EXPECT_EQ(run.exit_status, 0) << run.output;
  EXPECT_EQ(run.output.rfind("\rsiren: ", 0), 0u) << run.output;
  EXPECT_NE(run.output.find(PACED_RUN_TOTAL), std::string::npos) << run.output;
  EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 0) << run.output;
  EXPECT_EQ(shown_lines(run.output), std::vector<std::string>{}) << run.output;
  EXPECT_TRUE(written == paced_run_bytes()) << written.size() << " bytes";
}

TEST(Progress, AFailureOnATerminalLeavesOnlyItsMessage) {
  // The file size limit stops the run after most of its file, long after the
  // line was first drawn.
  ScratchDir dir;
  const siren_test::WatchedRun run =
      siren_test::run_siren_watched(dir.path(), LONG_RUN_ARGS, ProgramOutput::TERMINAL, PLAIN,
                                    {.file_size_limit = 700000000, .processors = TWO});
  if (!run.started) {
    GTEST_SKIP() << "no pseudo-terminal to be had";
  }
  EXPECT_EQ(run.exit_status, 1) << run.output;
  EXPECT_NE(run.output.find(LONG_RUN_TOTAL), std::string::npos) << run.output;
  EXPECT_EQ(shown_lines(run.output),
            std::vector<std::string>{"siren: cannot write sirene.wav: File too large"})
      << run.output;
  EXPECT_FALSE(fs::exists(dir / "sirene.wav"));
}

// The most columns any one drawing takes: the longest stretch of output
// between carriage returns and line feeds.
size_t widest_drawing(const std::string& output) {
  size_t widest = 0;
  size_t start = 0;
  for (size_t i = 0; i <= output.size(); ++i) {
    if (i == output.size() || output[i] == '\r' || output[i] == '\n') {
      widest = std::max(widest, i - start);
      start = i + 1;
    }
  }
  return widest;
}

TEST(Progress, TheLineFitsItsTerminalOrIsNotDrawn) {
  // A column short of the width, since a character in the last column
  // moves many terminals on to the next line, and no line at all where not
  // even the shortest form ("siren: 28%") fits.
  struct Case {
    int columns;
    size_t widest;      // the most any drawing may take
    const char* shown;  // a piece the line must show, or null for no line
  };
  const Case cases[] = {{30, 29, "siren: "}, {12, 11, "siren: "}, {8, 0, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.columns << " columns");
    ScratchDir dir;
    FifoReader file(dir / "sirene.wav", PACE_BYTES_PER_SECOND);
    ASSERT_TRUE(file.made());
    const siren_test::WatchedRun run = siren_test::run_siren_watched(
        dir.path(), PACED_RUN_ARGS, ProgramOutput::TERMINAL, {}, {.columns = c.columns});
    const std::vector<uint8_t> written = file.finish();
    if (!run.started) {
      GTEST_SKIP() << "no pseudo-terminal to be had";
    }
    EXPECT_EQ(run.exit_status, 0) << run.output;
    EXPECT_LE(widest_drawing(run.output), c.widest) << run.output;
    if (c.shown != nullptr) {
      EXPECT_NE(run.output.find(c.shown), std::string::npos) << run.output;
    } else {
      EXPECT_EQ(run.output, "");
    }
    EXPECT_EQ(shown_lines(run.output), std::vector<std::string>{}) << run.output;
    EXPECT_TRUE(written == paced_run_bytes()) << written.size() << " bytes";
  }
}

TEST(Progress, CtrlCErasesTheLineAndTakesTheFileBack) {
  // Typed once the line is drawn: the terminal echoes "^C" after it, and the
  // program's last output erases both, so that the shell's prompt starts on
  // a clean line.
  ScratchDir dir;
  const siren_test::WatchedRun run = siren_test::run_siren_watched(
      dir.path(), LONG_RUN_ARGS, ProgramOutput::TERMINAL, PLAIN,
      {.processors = TWO, .columns = 60, .interrupt_after = "written ("});
  if (!run.started) {
    GTEST_SKIP() << "no pseudo-terminal to be had";
  }
  EXPECT_EQ(run.end_signal, SIGINT) << run.output;
  ASSERT_GE(run.output.size(), 2u);
  const std::string erasure = "\r" + std::string(59, ' ') + "\r";
  EXPECT_EQ(run.output.substr(run.output.size() - std::min(run.output.size(), erasure.size())),
            erasure)
      << run.output;
  EXPECT_EQ(shown_lines(run.output), std::vector<std::string>{}) << run.output;
  EXPECT_FALSE(fs::exists(dir / "sirene.wav"));
}

TEST(Progress, NothingIsPrintedWhenStandardErrorIsNotATerminal) {
  // Runs as long as those that show the line on a terminal.
  {
    SCOPED_TRACE("into a pipe");
    ScratchDir dir;
    FifoReader file(dir / "sirene.wav", PACE_BYTES_PER_SECOND);
    ASSERT_TRUE(file.made());
    const siren_test::WatchedRun run =
        siren_test::run_siren_watched(dir.path(), PACED_RUN_ARGS, ProgramOutput::PIPE);
    const std::vector<uint8_t> written = file.finish();
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.output, "");
    EXPECT_TRUE(written == paced_run_bytes()) << written.size() << " bytes";
  }
  {
    SCOPED_TRACE("into a file");
    ScratchDir dir;
    FifoReader file(dir / "sirene.wav", PACE_BYTES_PER_SECOND);
    ASSERT_TRUE(file.made());
    const siren_test::ProgramResult result = siren_test::run_siren(dir.path(), PACED_RUN_ARGS);
    const std::vector<uint8_t> written = file.finish();
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.standard_output + result.standard_error, "");
    EXPECT_TRUE(written == paced_run_bytes()) << written.size() << " bytes";
  }
}

}  // namespace
