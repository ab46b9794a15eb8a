// The built program ended from outside or by a fault of its own: every
// signal whose default action ends a process takes the file back and ends
// the run by that signal (a core dump included), SIGKILL leaves nothing that
// looks like a sound, and a signal it was started ignoring stays ignored.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "program_helpers.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using siren_test::expected_file_bytes;
using siren_test::holds_the_run;
using siren_test::ProgramResult;
using siren_test::read_file;
using siren_test::reference_siren;
using siren_test::run_siren;
using siren_test::ScratchDir;
using siren_test::wait_for_growth;
using siren_test::write_file;

// Every signal whose default action ends a process, as the system numbers
// them: the program must take its file back on each.
std::vector<int> ending_signals() {
  std::vector<int> signals = {SIGHUP,    SIGINT,    SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM,
                              SIGVTALRM, SIGPROF,   SIGXCPU, SIGPWR,  SIGIO,   SIGSYS,  SIGTRAP,
                              SIGABRT,   SIGSTKFLT, SIGSEGV, SIGBUS,  SIGILL,  SIGFPE};
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
    signals.push_back(signal_number);
  }
  return signals;
}

TEST(Program, EveryEndingSignalTakesTheFileBackAndEndsTheRunByIt) {
  // A long run, sent the signal once it has written a good part of its file:
  // the partly written file is removed (through a link, the file it points
  // to, and the link stays), and the program ends as the signal would end
  // it, so that a shell reports 128 + n. The faults among them come here
  // from outside; a fault of the program's own is forced further down.
  struct Case {
    int signal_number;
    bool through_link;
  };
  std::vector<Case> cases = {{SIGINT, true}, {SIGQUIT, true}};
  for (const int signal_number : ending_signals()) {
    cases.push_back({signal_number, false});
  }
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

TEST(Program, ASignalThatDumpsCoreStillDoesAfterTheTakeBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtimes turn core dumps off";
#endif
  // The default action runs after the take-back, core dump included: seen
  // where the system writes cores as files (not to a program of its own).
  std::ifstream pattern_file("/proc/sys/kernel/core_pattern");
  std::string pattern;
  if (!std::getline(pattern_file, pattern) || pattern.empty() || pattern[0] == '|') {
    GTEST_SKIP() << "cores go to a program here: " << pattern;
  }
  ScratchDir dir;
  siren_test::RunningSiren siren(dir.path(), {"4000"}, {.core_dumps = true});
  ASSERT_GE(wait_for_growth(dir / "sirene.wav", 8u << 20), 8u << 20) << "the run did not get going";
  siren.signal(SIGQUIT);
  const ProgramResult result = siren.wait();
  EXPECT_EQ(result.end_signal, SIGQUIT);
  EXPECT_FALSE(fs::exists(dir / "sirene.wav"));
  struct rlimit core_limit {};
  getrlimit(RLIMIT_CORE, &core_limit);
  if (core_limit.rlim_max != 0) {
    EXPECT_TRUE(result.dumped_core);
  }
}

TEST(Program, AKilledRunLeavesNothingThatLooksLikeASound) {
  // Nothing runs when a process is killed outright: the header, written
  // last, is not there yet, so what is left does not begin with "RIFF".
  ScratchDir dir;
  siren_test::RunningSiren siren(dir.path(), {"4000"});
  ASSERT_GE(wait_for_growth(dir / "sirene.wav", 8u << 20), 8u << 20) << "the run did not get going";
  siren.signal(SIGKILL);
  const ProgramResult result = siren.wait();
  EXPECT_EQ(result.end_signal, SIGKILL);
  const std::vector<uint8_t> left = read_file(dir / "sirene.wav");
  ASSERT_GE(left.size(), 44u);
  EXPECT_EQ(std::vector<uint8_t>(left.begin(), left.begin() + 44), std::vector<uint8_t>(44, 0));
}

TEST(Program, KeepsIgnoringWhatItWasStartedToIgnore) {
  // Started with the signal ignored (as nohup starts a program with SIGHUP,
  // or a shell a background job with SIGINT and SIGQUIT), the signal in the
  // middle of the run leaves it going on to the complete, exact file. For
  // each signal sirene.wav is a named pipe whose reader stops after the
  // first MiB, so that the signal comes while the run waits to write the
  // rest, then reads on; for nohup's a regular file too, the signal once
  // 8 MiB are in.
  const SirenSettings piped_settings{10, 220, 440};
  const std::vector<uint8_t> piped_bytes = expected_file_bytes(reference_siren(piped_settings));
  for (const int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGRTMIN}) {
    SCOPED_TRACE(testing::Message() << strsignal(signal_number) << ", into a pipe");
    ScratchDir dir;
    siren_test::FifoReader file(dir / "sirene.wav", 0, 1u << 20);
    ASSERT_TRUE(file.made());
    siren_test::RunningSiren siren(dir.path(), {"10"}, {.ignored_signal = signal_number});
    ASSERT_TRUE(file.wait_stopped()) << "the run did not get going";
    siren.signal(signal_number);
    // Time for the signal to end the run, were it not ignored (a run it
    // ends later still fails on its status).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(siren.thread_count(), 0) << "the run ended before the pipe was read on";
    file.go_on();
    const ProgramResult result = siren.wait();
    const std::vector<uint8_t> written = file.finish();
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.end_signal, 0);
    EXPECT_TRUE(written == piped_bytes) << written.size() << " bytes";
  }
  {
    SCOPED_TRACE("Hangup, into a regular file");
    const SirenSettings settings{600, 220, 440};
    const uintmax_t complete = 44u + 600u * 882000u;
    ScratchDir dir;
    siren_test::RunningSiren siren(dir.path(), {"600"}, {.ignored_signal = SIGHUP});
    const uintmax_t before = wait_for_growth(dir / "sirene.wav", 8u << 20);
    ASSERT_GE(before, 8u << 20) << "the run did not get going";
    siren.signal(SIGHUP);
    ASSERT_LT(before, complete) << "the run was over before the signal";
    const ProgramResult result = siren.wait();
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.end_signal, 0);
    EXPECT_TRUE(holds_the_run(dir / "sirene.wav", settings));
  }
}

#if defined(SIREN_CRASH_SHIM)
TEST(Program, AFaultOfItsOwnTakesTheFileBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtimes must come first among the preloaded libraries";
#endif
  // A fault in the writing thread or in a helper, a stack overflow
  // included (the handler runs on a stack of its own), ends the run by
  // SIGSEGV with the file taken back. The helper's faults come from the
  // sine that SIREN_SIMD=off computes with.
  const char* const modes[] = {"writer-fault", "writer-overflow", "helper-fault",
                               "helper-overflow"};
  for (const char* const mode : modes) {
    SCOPED_TRACE(mode);
    ScratchDir dir;
    const ProgramResult result =
        run_siren(dir.path(), {"1000"}, {},
                  {std::string("LD_PRELOAD=") + SIREN_CRASH_SHIM,
                   std::string("SIREN_TEST_CRASH=") + mode, "SIREN_SIMD=off"});
    EXPECT_EQ(result.end_signal, SIGSEGV);
    EXPECT_EQ(result.standard_output + result.standard_error, "");
    EXPECT_FALSE(fs::exists(dir / "sirene.wav"));
  }
}
#endif

}  // namespace
