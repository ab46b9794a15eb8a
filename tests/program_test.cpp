// The built program end to end: arguments in, "sirene.wav" and an exit
// status out, with failures forced for real.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string_view>
#include <thread>

#include "settings.hpp"
#include "synthesis.hpp"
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

TEST(Program, EveryLevelNamedBySirenSimdWritesTheSameFile) {
  const std::vector<uint8_t> expected = expected_file_bytes(reference_siren({1, 300, 3000}));
  std::vector<std::string> names = {"auto", ""};
  for (const SynthesisLevel level : available_levels()) {
    names.emplace_back(synthesis_level_name(level));
  }
  for (const std::string& name : names) {
    SCOPED_TRACE("SIREN_SIMD=" + name);
    ScratchDir dir;
    const ProgramResult result =
        run_siren(dir.path(), {"1", "300", "3000"}, {}, {"SIREN_SIMD=" + name});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.standard_error, "");
    EXPECT_TRUE(read_file(dir / "sirene.wav") == expected);
  }
}

TEST(Program, RefusesSirenSimdLevelsItCannotRun) {
  // An unknown name, a name in the wrong case, and a level of the other
  // processor family than this one.
  const char* const other_family =
      available_levels().front() == SynthesisLevel::NEON ? "avx2" : "neon";
  struct Case {
    std::string name;
    const char* why;
  };
  const Case cases[] = {{"avx1024", "no such level"},
                        {"AVX2", "no such level"},
                        {other_family, "not available on this processor"}};
  for (const Case& c : cases) {
    const std::string& name = c.name;
    SCOPED_TRACE("SIREN_SIMD=" + name);
    ScratchDir dir;
    const std::vector<uint8_t> old_file = {'o', 'l', 'd'};
    write_file(dir / "sirene.wav", old_file);
    const ProgramResult result = run_siren(dir.path(), {"1"}, {}, {"SIREN_SIMD=" + name});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(std::count(result.standard_error.begin(), result.standard_error.end(), '\n'), 1);
    EXPECT_EQ(result.standard_error.rfind("siren: SIREN_SIMD=" + name + ": " + c.why + "; use ", 0),
              0u)
        << result.standard_error;
    EXPECT_NE(result.standard_error.find(available_level_names()), std::string::npos);
    EXPECT_EQ(read_file(dir / "sirene.wav"), old_file);
  }
}

TEST(Program, ReportsFileFailuresWithStatus1) {
  // Some cases need /proc (a directory where nothing can be created, even by
  // root) and /dev/full (a disk that is always full).
  if (!fs::is_directory("/proc/self") || !fs::exists("/dev/full")) {
    GTEST_SKIP() << "this system has no /proc or no /dev/full";
  }
  struct Case {
    const char* name;
    std::function<fs::path(const ScratchDir&)> prepare;  // returns the working directory
    siren_test::ChildLimits limits;
    const char* message;  // the whole line, or how it must begin
    // What must be left in the directory afterwards.
    std::function<void(const ScratchDir&)> check;
  };
  const auto here = [](const ScratchDir& dir) { return dir.path(); };
  const auto nothing_left = [](const ScratchDir& dir) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "sirene.wav")));
  };
  const Case cases[] = {
      {"no file can be created in the directory",
       [](const ScratchDir&) { return fs::path("/proc"); },
       {},
       "siren: cannot create sirene.wav: ",
       [](const ScratchDir&) { EXPECT_FALSE(fs::exists("/proc/sirene.wav")); }},
      {"sirene.wav is a link to a full disk",
       [](const ScratchDir& dir) {
         fs::create_symlink("/dev/full", dir / "sirene.wav");
         return dir.path();
       },
       {},
       "siren: cannot write sirene.wav: No space left on device\n",
       [](const ScratchDir& dir) {
         EXPECT_TRUE(fs::is_symlink(dir / "sirene.wav"));
         EXPECT_TRUE(fs::exists("/dev/full"));
       }},
      {"sirene.wav is a directory",
       [](const ScratchDir& dir) {
         fs::create_directory(dir / "sirene.wav");
         return dir.path();
       },
       {},
       "siren: cannot create sirene.wav: Is a directory\n",
       [](const ScratchDir& dir) { EXPECT_TRUE(fs::is_directory(dir / "sirene.wav")); }},
      // A file size limit fails a write rather than ending the program with
      // SIGXFSZ, and the partly written file goes.
      {"the file size limit is reached",
       here,
       {.file_size_bytes = 65536},
       "siren: cannot write sirene.wav: File too large\n",
       nothing_left},
      // Through a link, the file it points to was truncated and partly
      // written: it goes, and the link stays.
      {"sirene.wav is a link to a file and the limit is reached",
       [](const ScratchDir& dir) {
         write_file(dir / "target.wav", {'o', 'l', 'd'});
         fs::create_symlink("target.wav", dir / "sirene.wav");
         return dir.path();
       },
       {.file_size_bytes = 65536},
       "siren: cannot write sirene.wav: File too large\n",
       [](const ScratchDir& dir) {
         EXPECT_TRUE(fs::is_symlink(dir / "sirene.wav"));
         EXPECT_FALSE(fs::exists(dir / "target.wav"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const ProgramResult result = run_siren(c.prepare(dir), {"1"}, c.limits);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.end_signal, 0);
    EXPECT_EQ(result.standard_output, "");
    if (std::string_view(c.message).back() == '\n') {
      EXPECT_EQ(result.standard_error, c.message);
    } else {
      EXPECT_EQ(result.standard_error.rfind(c.message, 0), 0u) << result.standard_error;
      EXPECT_EQ(std::count(result.standard_error.begin(), result.standard_error.end(), '\n'), 1);
    }
    c.check(dir);
  }
}

// Waits until the file at path has grown to at least bytes, for up to ten
// seconds; returns its size.
uintmax_t wait_for_growth(const fs::path& path, uintmax_t bytes) {
  std::error_code no_file;
  uintmax_t size = 0;
  for (int i = 0; i < 2000; ++i) {
    size = fs::file_size(path, no_file);
    if (!no_file && size >= bytes) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return no_file ? 0 : size;
}

TEST(Program, AnInterruptedRunRemovesItsFileAndEndsByTheSignal) {
  // A long run, interrupted once it has written a good part of its file:
  // the partly written file is removed (through a link, the file it points
  // to, and the link stays), and the program ends as the signal would end
  // it, so that a shell reports 128 + n.
  struct Case {
    int signal_number;
    bool through_link;
  };
  const Case cases[] = {
      {SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGINT, true}, {SIGTERM, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << strsignal(c.signal_number) << (c.through_link ? ", through a link" : ""));
    ScratchDir dir;
    const fs::path written = dir / (c.through_link ? "target.wav" : "sirene.wav");
    if (c.through_link) {
      write_file(written, {'o', 'l', 'd'});
      fs::create_symlink("target.wav", dir / "sirene.wav");
    }
    siren_test::RunningSiren siren(dir.path(), {"4000"});
    ASSERT_GE(wait_for_growth(written, 8u << 20), 8u << 20) << "the run did not get going";
    siren.signal(c.signal_number);
    const ProgramResult result = siren.wait();
    EXPECT_EQ(result.end_signal, c.signal_number);
    EXPECT_EQ(result.standard_output + result.standard_error, "");
    EXPECT_FALSE(fs::exists(written));
    EXPECT_EQ(fs::is_symlink(dir / "sirene.wav"), c.through_link);
  }
}

TEST(Program, KeepsIgnoringWhatItWasStartedToIgnore) {
  // Started with SIGHUP ignored, as nohup starts a program, a hang-up in the
  // middle of the run leaves it going on to a complete file.
  ScratchDir dir;
  const uintmax_t complete = 44u + 600u * 882000u;
  siren_test::RunningSiren siren(dir.path(), {"600"}, {.ignored_signal = SIGHUP});
  const uintmax_t before = wait_for_growth(dir / "sirene.wav", 8u << 20);
  ASSERT_GE(before, 8u << 20) << "the run did not get going";
  siren.signal(SIGHUP);
  ASSERT_LT(before, complete) << "the run was over before the signal";
  const ProgramResult result = siren.wait();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.end_signal, 0);
  EXPECT_EQ(fs::file_size(dir / "sirene.wav"), complete);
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
    if (result.exit_status == 1 && result.standard_error.find("memory") != std::string::npos) {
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
