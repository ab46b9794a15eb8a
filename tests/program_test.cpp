// The built program end to end: arguments in, "sirene.wav" and an exit
// status out, with failures forced for real.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "test_support.hpp"
#include "wave_file.hpp"

namespace {

namespace fs = std::filesystem;
using siren_test::expected_file_bytes;
using siren_test::ProgramResult;
using siren_test::read_file;
using siren_test::reference_siren;
using siren_test::run_siren;
using siren_test::ScratchDir;
using siren_test::write_file;

std::string describe(const std::vector<std::string>& args) {
  std::string text = "siren";
  for (const std::string& arg : args) {
    text += " '" + arg + "'";
  }
  return text;
}

TEST(Program, DefaultRunWritesTheDefaultSirenSilently) {
  ScratchDir dir;
  const ProgramResult result = run_siren(dir.path(), {});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.standard_output, "");
  EXPECT_EQ(result.standard_error, "");
  ASSERT_EQ(fs::file_size(dir / "sirene.wav"), 1764044u);
  EXPECT_TRUE(read_file(dir / "sirene.wav") == expected_file_bytes(reference_siren({2, 220, 440})));
}

TEST(Program, ArgumentsSetPeriodAndFrequencies) {
  struct Case {
    std::vector<std::string> args;
    SirenSettings settings;  // what the arguments must amount to
  };
  const std::vector<Case> cases = {
      {{"1", "100", "1000"}, {1, 100, 1000}},
      {{"3"}, {3, 220, 440}},
      {{"1", "300"}, {1, 300, 440}},
      {{"1", "100", "1000", "9", "9"}, {1, 100, 1000}},
      {{" +2x"}, {2, 220, 440}},
      {{"4294967297", "440", "220"}, {1, 440, 220}},
      {{"1", "-300", "25000"}, {1, -300, 25000}},
      {{"abc"}, {0, 220, 440}},
      {{"0", "1", "2"}, {0, 1, 2}},
      {{""}, {0, 220, 440}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.args));
    ScratchDir dir;
    const ProgramResult result = run_siren(dir.path(), c.args);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.standard_output + result.standard_error, "");
    EXPECT_TRUE(read_file(dir / "sirene.wav") == expected_file_bytes(reference_siren(c.settings)));
  }
}

TEST(Program, ReplacesALongerExistingFile) {
  ScratchDir dir;
  write_file(dir / "sirene.wav", std::vector<uint8_t>(3000000, 0x55));
  const ProgramResult result = run_siren(dir.path(), {"1", "100", "1000"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(fs::file_size(dir / "sirene.wav"), 882044u);
}

TEST(Program, RefusesPeriodsOutsideZeroTo4869Seconds) {
  const std::vector<std::string> periods = {"-1", "4870", "2147483648", "-2147483648", "100000"};
  for (const std::string& period : periods) {
    SCOPED_TRACE(period);
    ScratchDir dir;
    const std::vector<uint8_t> old_file = {'o', 'l', 'd'};
    write_file(dir / "sirene.wav", old_file);
    const ProgramResult result = run_siren(dir.path(), {period, "220", "440"});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_NE(result.standard_error.find("0 to 4869"), std::string::npos) << result.standard_error;
    EXPECT_EQ(std::count(result.standard_error.begin(), result.standard_error.end(), '\n'), 1);
    EXPECT_EQ(read_file(dir / "sirene.wav"), old_file);
  }
}

TEST(Program, ReportsFileFailuresWithStatus1) {
  struct Case {
    const char* name;
    std::function<fs::path(const ScratchDir&)> prepare;  // returns the working directory
    const char* reason;
  };
  const Case cases[] = {
      {"no file can be created in the directory",
       [](const ScratchDir&) { return fs::path("/proc"); }, nullptr},
      {"sirene.wav is a link to a full disk",
       [](const ScratchDir& dir) {
         fs::create_symlink("/dev/full", dir / "sirene.wav");
         return dir.path();
       },
       "No space left on device"},
      {"sirene.wav is a directory",
       [](const ScratchDir& dir) {
         fs::create_directory(dir / "sirene.wav");
         return dir.path();
       },
       "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const ProgramResult result = run_siren(c.prepare(dir), {"1"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error.rfind("siren: cannot ", 0), 0u) << result.standard_error;
    EXPECT_NE(result.standard_error.find("sirene.wav: "), std::string::npos);
    if (c.reason != nullptr) {
      EXPECT_NE(result.standard_error.find(c.reason), std::string::npos) << result.standard_error;
    }
    EXPECT_EQ(std::count(result.standard_error.begin(), result.standard_error.end(), '\n'), 1);
  }
  EXPECT_FALSE(fs::exists("/proc/sirene.wav"));
}

TEST(Program, RemovesAPartlyWrittenFileAndReportsIt) {
  ScratchDir dir;
  const ProgramResult result = run_siren(dir.path(), {"1"}, {.file_size_bytes = 65536});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.standard_error, "siren: cannot write sirene.wav: File too large\n");
  EXPECT_FALSE(fs::exists(dir / "sirene.wav"));
}

TEST(Program, ReportsMissingMemoryBeforeTouchingTheFile) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs far more address space than the program";
#endif
  // The program needs a few MiB of address space: its code, the ring and a
  // helper's stack. Under limits around that, each run either writes the
  // whole file (with or without its helper) or, where even the ring cannot be
  // had, says so and leaves the old file alone. Runs that the system cannot
  // even start under the limit count as neither.
  const std::vector<uint8_t> old_file = {'o', 'l', 'd'};
  const std::vector<uint8_t> expected = expected_file_bytes(reference_siren({1, 220, 440}));
  int refused = 0;
  int written = 0;
  for (uint64_t limit = 1 << 20; limit <= (16u << 20); limit += 128 << 10) {
    SCOPED_TRACE(testing::Message() << "address space limit " << (limit >> 10) << " KiB");
    ScratchDir dir;
    write_file(dir / "sirene.wav", old_file);
    const ProgramResult result = run_siren(dir.path(), {"1"}, {.address_space_bytes = limit});
    if (result.exit_status == 1 &&
        result.standard_error.find("memory") != std::string::npos) {
      ++refused;
      EXPECT_EQ(result.standard_error.rfind("siren: cannot obtain ", 0), 0u)
          << result.standard_error;
      EXPECT_EQ(std::count(result.standard_error.begin(), result.standard_error.end(), '\n'), 1);
      EXPECT_EQ(read_file(dir / "sirene.wav"), old_file);
    } else if (result.exit_status == 0) {
      ++written;
      EXPECT_EQ(result.standard_error, "");
      EXPECT_TRUE(read_file(dir / "sirene.wav") == expected);
    } else {
      // Not started, or ended by the system: the old file must be intact.
      EXPECT_EQ(read_file(dir / "sirene.wav"), old_file) << result.standard_error;
    }
  }
  EXPECT_GT(refused, 0) << "no limit made the ring fail";
  EXPECT_GT(written, 0) << "no limit let the program run";
}

}  // namespace
