// The built program when the file fails it: a directory where nothing can
// be created, a full disk, a directory in the file's place, a file size
// limit (status 1, one line, nothing partly written left); a named pipe and
// standard output as the file (the header first, the exact bytes); a close
// that fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using siren_test::expected_file_bytes;
using siren_test::ProgramResult;
using siren_test::reference_siren;
using siren_test::run_siren;
using siren_test::ScratchDir;
using siren_test::write_file;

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

TEST(Program, APipeGetsTheHeaderFirstAndTheExactBytes) {
  // Nothing can be written at a place of a pipe's: the header goes first,
  // then the samples, the same bytes as a file's.
  const SirenSettings settings{1, 100, 1000};
  const std::vector<uint8_t> expected = expected_file_bytes(reference_siren(settings));
  {
    SCOPED_TRACE("sirene.wav a named pipe");
    ScratchDir dir;
    siren_test::FifoReader file(dir / "sirene.wav");
    ASSERT_TRUE(file.made());
    siren_test::RunningSiren siren(dir.path(), {"1", "100", "1000"});
    const ProgramResult result = siren.wait();
    const std::vector<uint8_t> received = file.finish();
    EXPECT_EQ(result.exit_status, 0) << result.standard_error;
    EXPECT_TRUE(received == expected) << received.size() << " bytes";
  }
  {
    SCOPED_TRACE("sirene.wav a link to standard output, a pipe");
    ScratchDir dir;
    fs::create_symlink("/dev/stdout", dir / "sirene.wav");
    const siren_test::WatchedRun run = siren_test::run_siren_watched(
        dir.path(), {"1", "100", "1000"}, siren_test::ProgramOutput::PIPE);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(std::vector<uint8_t>(run.output.begin(), run.output.end()) == expected)
        << run.output.size() << " bytes";
  }
}

#if defined(SIREN_FAILING_CLOSE)
TEST(Program, AFileWhoseCloseFailsStaysClaimedUntilItIsTakenBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtimes must come first among the preloaded libraries";
#endif
  // A close that fails (as a network file system's flush can) gives up
  // that descriptor's lock. Another run must not be able to claim the file
  // before this one has taken it back: the shim tries, at the failing close.
  ScratchDir dir;
  write_file(dir / "sirene.wav", {'o', 'l', 'd'});
  const ProgramResult result =
      run_siren(dir.path(), {"1"}, {}, {std::string("LD_PRELOAD=") + SIREN_FAILING_CLOSE});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.standard_error.find("failing_close: still claimed\n"), std::string::npos)
      << result.standard_error;
  EXPECT_NE(result.standard_error.find("siren: cannot close sirene.wav: Input/output error\n"),
            std::string::npos)
      << result.standard_error;
  EXPECT_FALSE(fs::exists(dir / "sirene.wav"));
}
#endif

}  // namespace
