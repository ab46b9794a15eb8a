// The built program end to end: arguments in, "sirene.wav" and an exit
// status out, with failures forced for real.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "settings.hpp"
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
      // Only an exact first "--help" or "--version" asks for text; near
      // misses and later positions are numbers like any other.
      {{"-h"}, {0, 220, 440}},
      {{"--helpx"}, {0, 220, 440}},
      {{"help"}, {0, 220, 440}},
      {{"--HELP"}, {0, 220, 440}},
      {{"-v"}, {0, 220, 440}},
      {{"1", "--help"}, {1, 0, 440}},
      {{"1", "100", "--version"}, {1, 100, 0}},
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

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Program, HelpAndVersionPrintTextAndLeaveFilesAlone) {
  const std::string version = std::string("siren ") + SIREN_PROJECT_VERSION + "\n";
  struct Case {
    std::vector<std::string> args;
    std::string expected_output;
  };
  const std::vector<Case> cases = {
      {{"--help"}, usage_text()},
      {{"--version"}, version},
      {{"--help", "-1"}, usage_text()},
      {{"--version", "4870", "x"}, version},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.args));
    {
      SCOPED_TRACE("in an empty directory");
      ScratchDir dir;
      const ProgramResult result = run_siren(dir.path(), c.args);
      EXPECT_EQ(result.exit_status, 0);
      EXPECT_EQ(result.standard_output, c.expected_output);
      EXPECT_EQ(result.standard_error, "");
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
    }
    {
      SCOPED_TRACE("next to an earlier sirene.wav");
      ScratchDir dir;
      const std::vector<uint8_t> old_file = expected_file_bytes(reference_siren({1, 100, 1000}));
      write_file(dir / "sirene.wav", old_file);
      const fs::file_time_type old_time = fs::last_write_time(dir / "sirene.wav");
      const ProgramResult result = run_siren(dir.path(), c.args);
      EXPECT_EQ(result.exit_status, 0);
      EXPECT_EQ(result.standard_output, c.expected_output);
      EXPECT_EQ(result.standard_error, "");
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"sirene.wav"});
      EXPECT_TRUE(read_file(dir / "sirene.wav") == old_file);
      EXPECT_EQ(fs::last_write_time(dir / "sirene.wav"), old_time);
    }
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
  ScratchDir dir;
  const std::vector<uint8_t> old_file = {'o', 'l', 'd'};
  write_file(dir / "sirene.wav", old_file);
  // 100 s needs 88 MB of samples; allow the process far less address space.
  const ProgramResult result = run_siren(dir.path(), {"100"}, {.address_space_bytes = 64 << 20});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.standard_output, "");
  EXPECT_NE(result.standard_error.find("cannot obtain 88200000 bytes"), std::string::npos)
      << result.standard_error;
  EXPECT_EQ(read_file(dir / "sirene.wav"), old_file);
}

}  // namespace
