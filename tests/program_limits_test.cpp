// The built program short of resources: its threads as the processors it
// may use pay for, and address space and stack limits under which it either
// writes the whole file or says in one line why it cannot, never dying by a
// signal.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace {

using siren_test::expected_file_bytes;
using siren_test::holds_the_run;
using siren_test::ProgramResult;
using siren_test::read_file;
using siren_test::reference_siren;
using siren_test::run_siren;
using siren_test::ScratchDir;
using siren_test::write_file;

TEST(Program, StartsAsManyThreadsAsItsProcessorsPayFor) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's runtime has a thread of its own in the program";
#endif
  // As taskset gives it processors: on one, the writing thread computes
  // and writes alone; on more, the walker and a worker for each processor
  // but the writer's and the walker's. The file is exact either way. The plain sine keeps
  // the run going long enough to count its threads.
  const SirenSettings settings{20, 220, 440};
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  const int processors = CPU_COUNT(&allowed);
  struct Case {
    int processors;
    int threads;  // the most the run may have, and has once it is going
  };
  for (const Case& c : {Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{4, 4}}) {
    if (c.processors > processors) {
      continue;
    }
    SCOPED_TRACE(testing::Message() << c.processors << " processors");
    ScratchDir dir;
    siren_test::RunningSiren siren(dir.path(), {"20"}, {.processors = c.processors},
                                   {"SIREN_SIMD=off"});
    int most = 0;
    for (int threads = 1; threads > 0; threads = siren.thread_count()) {
      most = std::max(most, threads);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const ProgramResult result = siren.wait();
    EXPECT_EQ(result.exit_status, 0) << result.standard_error;
    EXPECT_EQ(most, c.threads);
    EXPECT_TRUE(holds_the_run(dir / "sirene.wav", settings));
  }
}

TEST(Program, ReportsMissingMemoryBeforeTouchingTheFile) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs far more address space than the program";
#endif
  // The program needs a few MiB of address space: its code, the ring and a
  // helper's stack. Under limits from where the system can first start it
  // up to where it runs, in small steps, each run either writes the whole
  // file (with or without its helpers) or, where the memory cannot be had,
  // says so in one line and leaves the old file alone: it never ends by a
  // signal or an abort, whatever allocation the limit meets. Below the
  // first start the loader itself gives up (127).
  const std::vector<uint8_t> old_file = {'o', 'l', 'd'};
  const std::vector<uint8_t> expected = expected_file_bytes(reference_siren({1, 220, 440}));
  int refused = 0;
  int written = 0;
  bool started = false;
  for (uint64_t limit = 2u << 20; limit <= (16u << 20); limit += 16 << 10) {
    SCOPED_TRACE(testing::Message() << "address space limit " << (limit >> 10) << " KiB");
    ScratchDir dir;
    write_file(dir / "sirene.wav", old_file);
    const ProgramResult result = run_siren(dir.path(), {"1"}, {.address_space_bytes = limit});
    EXPECT_EQ(result.end_signal, 0);
    if (result.exit_status == 127 && !started) {
      EXPECT_EQ(read_file(dir / "sirene.wav"), old_file);
      continue;  // the loader could not start it
    }
    started = true;
    if (result.exit_status == 0) {
      ++written;
      EXPECT_EQ(result.standard_error, "");
      EXPECT_TRUE(read_file(dir / "sirene.wav") == expected);
      if (written == 16) {
        break;  // well past where it first runs
      }
      continue;
    }
    ++refused;
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.standard_error.rfind("siren: cannot obtain ", 0), 0u) << result.standard_error;
    EXPECT_EQ(std::count(result.standard_error.begin(), result.standard_error.end(), '\n'), 1);
    EXPECT_EQ(read_file(dir / "sirene.wav"), old_file);
  }
  EXPECT_GT(refused, 0) << "no limit made the ring fail";
  EXPECT_GT(written, 0) << "no limit let the program run";
}

TEST(Program, ShortOfStackAndAddressSpaceItStillSaysWhy) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers need far more address space and stack than the program";
#endif
  // A 20 KiB stack that cannot grow, and address space around what the ring
  // needs: no run dies by a signal; each either writes the whole file or
  // says in one line that the memory cannot be had, leaving the old file.
  const std::vector<uint8_t> old_file = {'o', 'l', 'd'};
  const std::vector<uint8_t> expected = expected_file_bytes(reference_siren({2, 220, 440}));
  for (uint64_t limit_kib = 5000; limit_kib <= 12000; limit_kib += 250) {
    SCOPED_TRACE(testing::Message() << "address space limit " << limit_kib << " KiB");
    ScratchDir dir;
    write_file(dir / "sirene.wav", old_file);
    const ProgramResult result = run_siren(
        dir.path(), {}, {.address_space_bytes = limit_kib << 10, .stack_bytes = 20 << 10});
    EXPECT_EQ(result.end_signal, 0);
    if (result.exit_status == 0) {
      EXPECT_EQ(result.standard_error, "");
      EXPECT_TRUE(read_file(dir / "sirene.wav") == expected);
    } else {
      EXPECT_EQ(result.exit_status, 1);
      EXPECT_EQ(result.standard_error.rfind("siren: cannot obtain ", 0), 0u)
          << result.standard_error;
      EXPECT_TRUE(result.standard_error.ends_with(" bytes of memory for the samples\n"))
          << result.standard_error;
      EXPECT_EQ(std::count(result.standard_error.begin(), result.standard_error.end(), '\n'), 1);
      EXPECT_EQ(read_file(dir / "sirene.wav"), old_file);
    }
  }
}

}  // namespace
