// The ring between synthesis and file: whatever its size, its jobs' size,
// the number of computing threads and whether the writer computes jobs
// too, the file is the one the definition gives; a file that fails part
// way stops every thread and is removed.
#include "sample_ring.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cgroup_quota.hpp"
#include "sample_ring_detail.hpp"
#include "settings.hpp"
#include "test_support.hpp"
#include "wave_file.hpp"

namespace {

namespace fs = std::filesystem;
using siren_test::ScratchDir;

// The pipeline as the program runs it, into path. *writer_jobs_out, if
// given, becomes how many jobs the writer computed.
int stream_to(const SirenSettings& settings, const RingOptions& options, const fs::path& path,
              WaveFileError* error, int64_t* writer_jobs_out = nullptr) {
  SampleRing ring(settings, options);
  if (!ring.start()) {
    ADD_FAILURE() << "no memory for the ring";
    return 0;
  }
  WaveWriter writer;
  WaveSink file(writer, error);
  const int streamed =
      writer.open(path.c_str(), run_counts(settings.period_seconds).samples, error) &&
      detail::write_all(ring, file.sink()) && writer.finish(error);
  if (writer_jobs_out != nullptr) {
    *writer_jobs_out = detail::jobs_computed_by_writer(ring);
  }
  return streamed;
}

struct RingCase {
  int32_t slots;
  int32_t job_slots;
  int32_t computing_threads;
  bool writer_computes;

  // Where the writer computes too, the synthesis is the plain definition, so
  // that it is slower than writing and the writer has jobs to compute.
  RingOptions options() const {
    return RingOptions{.slots = slots,
                       .job_slots = job_slots,
                       .computing_threads = computing_threads,
                       .level = writer_computes ? SynthesisLevel::PLAIN : best_level(),
                       .writer_computes = writer_computes};
  }
};

// Rings of one slot and of odd sizes, jobs that do not divide the ring
// (their slots then wrap round its end), no computing thread, one (the
// walker alone) and many.
const RingCase RING_CASES[] = {
    {1, 1, 1, false},
    {2, 1, 1, true},
    {7, 3, 5, true},
    {7, 3, 5, false},
    {9, 1, MAX_COMPUTING_THREADS, true},
    {5, 2, 3, true},
    {8, 8, 2, true},
    {DEFAULT_RING_SLOTS, DEFAULT_JOB_SLOTS, 1, true},
    {DEFAULT_RING_SLOTS, DEFAULT_JOB_SLOTS, MAX_COMPUTING_THREADS, true},
    {DEFAULT_RING_SLOTS, DEFAULT_JOB_SLOTS, MAX_COMPUTING_THREADS, false},
    {DEFAULT_RING_SLOTS, DEFAULT_JOB_SLOTS, 0, false},
    {1, 1, 0, false},
};

std::string describe(const RingCase& ring) {
  return std::to_string(ring.slots) + " slots, jobs of " + std::to_string(ring.job_slots) + ", " +
         std::to_string(ring.computing_threads) + " computing threads" +
         (ring.writer_computes ? ", writer computes too" : "");
}

TEST(SampleRing, WritesTheDefinedFileWhateverItsShape) {
  // Runs that end inside a slot (27, 54 and 81 slots, rising, falling and
  // sweeping through zero), and a run with no samples.
  const SirenSettings runs[] = {{2, 220, 440}, {1, -300, 25000}, {3, 440, 220}, {0, 220, 440}};
  for (const SirenSettings& settings : runs) {
    const std::vector<uint8_t> expected =
        siren_test::expected_file_bytes(siren_test::reference_siren(settings));
    for (const RingCase& ring : RING_CASES) {
      SCOPED_TRACE(testing::Message()
                   << settings.period_seconds << " s, " << settings.low_hz << " Hz to "
                   << settings.high_hz << " Hz, " << describe(ring));
      ScratchDir dir;
      WaveFileError error{};
      int64_t writer_jobs = 0;
      ASSERT_EQ(stream_to(settings, ring.options(), dir / "out.wav", &error, &writer_jobs), 1);
      EXPECT_TRUE(siren_test::read_file(dir / "out.wav") == expected);
      if (!ring.writer_computes || ring.computing_threads == 0) {
        EXPECT_EQ(writer_jobs, 0);
      }
    }
  }
}

TEST(SampleRing, StartsAComputingThreadForEveryEightJobsUpToThoseAsked) {
  // Runs of 10 cycles of 44,100 samples a second in jobs of 4 slots of
  // 16,384 samples: 0 s none; 1 s 27 slots, 7 jobs (fewer than 8: one
  // thread all the same); 2 s 54 slots, 14 jobs; 3 s 81 slots, 21
  // jobs; 5 s 135 slots, 34 jobs; 100 s 2,692 slots, 673 jobs.
  struct Case {
    int32_t period_seconds;
    int32_t asked;
    int64_t jobs;
    int32_t started;
  };
  const Case cases[] = {
      {0, 8, 0, 0},  {1, 8, 7, 1},     {1, 0, 7, 0},     {2, 8, 14, 1},
      {2, 0, 14, 0}, {3, 8, 21, 2},    {3, 1, 21, 1},    {5, 8, 34, 4},
      {5, 3, 34, 3}, {100, 8, 673, 8}, {100, 5, 673, 5}, {100, 0, 673, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.period_seconds << " s, " << c.asked << " asked for");
    SampleRing ring({c.period_seconds, 220, 440},
                    RingOptions{.job_slots = 4, .computing_threads = c.asked});
    ASSERT_EQ(ring.start(), 1);
    EXPECT_EQ(detail::jobs_in_run(ring), c.jobs);
    EXPECT_EQ(detail::computing_thread_count(ring), c.started);
  }
}

TEST(SampleRing, GivesTheSameFileRunAfterRun) {
  // The threads meet at different points from run to run; the file must not
  // depend on where, nor on who computed which job.
  const SirenSettings settings{1, 440, 220};
  const std::vector<uint8_t> expected =
      siren_test::expected_file_bytes(siren_test::reference_siren(settings));
  ScratchDir dir;
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    WaveFileError error{};
    const RingCase ring{3, 1, 1 + run % 4, run % 2 == 0};
    ASSERT_EQ(stream_to(settings, ring.options(), dir / "out.wav", &error), 1);
    ASSERT_TRUE(siren_test::read_file(dir / "out.wav") == expected);
  }
}

TEST(SampleRing, TheWriterComputesJobsRatherThanWait) {
  // One sine a sample is far slower than writing: with the walker as the
  // only computing thread, the writer, which would wait for nearly every
  // job, computes some of them; told not to, it computes none. Which thread
  // gets a free job first is up to the scheduler: on two processors most
  // runs leave the writer none, so it must get some in one of thirty runs
  // (each is short). The file is the same every time.
  const SirenSettings settings{3, 220, 440};
  const std::vector<uint8_t> expected =
      siren_test::expected_file_bytes(siren_test::reference_siren(settings));
  for (const bool writer_computes : {true, false}) {
    SCOPED_TRACE(writer_computes ? "the writer computes" : "the writer waits");
    int64_t most_writer_jobs = 0;
    for (int run = 0;
         run < (writer_computes ? 30 : 5) && (!writer_computes || most_writer_jobs == 0); ++run) {
      ScratchDir dir;
      WaveFileError error{};
      int64_t writer_jobs = 0;
      const RingOptions options{.slots = 8,
                                .job_slots = 1,
                                .computing_threads = 1,
                                .level = SynthesisLevel::PLAIN,
                                .writer_computes = writer_computes};
      ASSERT_EQ(stream_to(settings, options, dir / "out.wav", &error, &writer_jobs), 1);
      EXPECT_TRUE(siren_test::read_file(dir / "out.wav") == expected);
      most_writer_jobs = std::max(most_writer_jobs, writer_jobs);
    }
    if (writer_computes) {
      EXPECT_GT(most_writer_jobs, 0);
    } else {
      EXPECT_EQ(most_writer_jobs, 0);
    }
  }
}

// The same at every vector level, with 1, 2, 3 and many computing
// threads: each job is computed from a copy of the walker's synthesis as it
// stood, while the walker moves on past it with its phases only, so each
// level's copy and skip must meet where the next job begins.
class EveryLevel : public testing::TestWithParam<SynthesisLevel> {};
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(EveryLevel);
INSTANTIATE_TEST_SUITE_P(SampleRing, EveryLevel, testing::ValuesIn(siren_test::vector_levels()),
                         siren_test::LevelName());

TEST_P(EveryLevel, JobsComputedByAnyWorkerGiveTheDefinedFile) {
  // Rising and falling, and a run whose phases leave the vector sine's
  // domain.
  const SirenSettings runs[] = {{3, 220, 440}, {3, 440, 220}, {3, 2147483647, -2147483647 - 1}};
  for (const SirenSettings& settings : runs) {
    const std::vector<uint8_t> expected =
        siren_test::expected_file_bytes(siren_test::reference_siren(settings));
    for (const int32_t threads : {1, 2, 3, MAX_COMPUTING_THREADS}) {
      SCOPED_TRACE(testing::Message()
                   << settings.period_seconds << " s, " << settings.low_hz << " Hz to "
                   << settings.high_hz << " Hz, " << threads << " computing threads");
      ScratchDir dir;
      WaveFileError error{};
      // Jobs of one slot, so that even a short run has work for many.
      const RingOptions options{.slots = 16,
                                .job_slots = 1,
                                .computing_threads = threads,
                                .level = GetParam(),
                                .writer_computes = true};
      ASSERT_EQ(stream_to(settings, options, dir / "out.wav", &error), 1);
      EXPECT_TRUE(siren_test::read_file(dir / "out.wav") == expected);
    }
  }
}

TEST(SampleRing, WritesInPiecesTheFileItWritesAtOnce) {
  // A caller that takes the run a piece at a time (to show how far it is)
  // gets the same file, each piece at least as long as asked for and the
  // count of samples written right after each.
  const SirenSettings settings{3, 440, 220};
  const int64_t total = run_counts(settings.period_seconds).samples;
  const std::vector<uint8_t> expected =
      siren_test::expected_file_bytes(siren_test::reference_siren(settings));
  for (const RingCase& ring : RING_CASES) {
    for (const int64_t piece :
         {int64_t{1}, int64_t{SLOT_SAMPLES}, int64_t{5} * SLOT_SAMPLES + 3, int64_t{1} << 20}) {
      SCOPED_TRACE(testing::Message() << describe(ring) << ", pieces of " << piece);
      ScratchDir dir;
      SampleRing sample_ring(settings, ring.options());
      ASSERT_EQ(sample_ring.start(), 1);
      WaveWriter writer;
      WaveFileError error{};
      WaveSink file(writer, &error);
      ASSERT_EQ(writer.open((dir / "out.wav").c_str(), total, &error), 1);
      EXPECT_EQ(sample_ring.samples_written(), 0);
      int pieces = 0;
      while (!sample_ring.all_written()) {
        const int64_t before = sample_ring.samples_written();
        ASSERT_EQ(sample_ring.write_some(file.sink(), piece), 1);
        EXPECT_GE(sample_ring.samples_written(), std::min(before + piece, total));
        ASSERT_LE(sample_ring.samples_written(), total);
        ASSERT_LT(++pieces, 10000) << "no end to the pieces";
      }
      EXPECT_EQ(sample_ring.samples_written(), total);
      // Nothing is left to write.
      EXPECT_EQ(sample_ring.write_some(file.sink(), piece), 1);
      EXPECT_EQ(detail::write_all(sample_ring, file.sink()), 1);
      ASSERT_EQ(writer.finish(&error), 1);
      EXPECT_TRUE(siren_test::read_file(dir / "out.wav") == expected);
    }
  }
}

TEST(SampleRing, StopsEveryThreadAndRemovesTheFileWhenAWriteFails) {
  // The file may grow by the header and so many slots, then writes fail:
  // the ring returns, and its destructor finds every worker and the walker
  // stopped (a thread still waiting for room would hang it).
  for (const RingCase& ring : RING_CASES) {
    for (const int slots_that_fit : {0, 1, 5, 20}) {
      SCOPED_TRACE(testing::Message() << describe(ring) << ", " << slots_that_fit << " slots fit");
      ScratchDir dir;
      const fs::path path = dir / "out.wav";
      WaveFileError error{};
      int streamed = 0;
      {
        const siren_test::FileSizeLimit limit(
            WAVE_HEADER_SIZE + uint64_t{2} * SLOT_SAMPLES * static_cast<uint64_t>(slots_that_fit));
        streamed = stream_to({3, 220, 440}, ring.options(), path, &error);
      }
      EXPECT_EQ(streamed, 0);
      EXPECT_STREQ(error.action, "write");
      EXPECT_EQ(error.system_error, EFBIG);
      EXPECT_FALSE(fs::exists(path));
    }
  }
}

TEST(SampleRing, WhatItsThreadsShareLiesOnCacheLinesOfItsOwn) {
  // A store to one of these must not take from another thread the line it
  // looks at for another of them.
  constexpr uintptr_t LINE = 64;
  const SampleRing ring({1, 220, 440});
  const std::vector<detail::SharedField> fields = detail::shared_fields(ring);
  for (size_t i = 0; i < fields.size(); ++i) {
    for (size_t j = i + 1; j < fields.size(); ++j) {
      const detail::SharedField& a = fields[i];
      const detail::SharedField& b = fields[j];
      const bool apart = (a.address + a.size - 1) / LINE < b.address / LINE ||
                         (b.address + b.size - 1) / LINE < a.address / LINE;
      EXPECT_TRUE(apart) << a.name << " and " << b.name << " share a cache line";
    }
  }
}

TEST(SampleRing, AfterAFailedWriteEveryPieceFails) {
  // A sink that fails once and would take everything after: the first
  // piece fails and stops every thread; a caller that asks again gets a
  // failure at once, with nothing more handed to the sink, rather than the
  // run going on past the lost samples or waiting for jobs that no thread
  // will compute.
  struct FailsOnce {
    int64_t calls = 0;
    int64_t taken_after = 0;  // samples handed over after the failure
  };
  const auto append = [](void* context, const int16_t*, int64_t count) {
    auto& sink = *static_cast<FailsOnce*>(context);
    if (sink.calls++ == 0) {
      return 0;
    }
    sink.taken_after += count;
    return 1;
  };
  for (const int32_t threads : {0, 1, 3}) {
    SCOPED_TRACE(testing::Message() << threads << " computing threads");
    FailsOnce state;
    const SampleSink sink{append, &state};
    SampleRing ring({3, 220, 440}, RingOptions{.computing_threads = threads});
    ASSERT_EQ(ring.start(), 1);
    EXPECT_EQ(ring.write_some(sink, 1), 0);
    EXPECT_EQ(ring.write_some(sink, 1), 0);
    EXPECT_EQ(detail::write_all(ring, sink), 0);
    EXPECT_EQ(state.calls, 1);
    EXPECT_EQ(state.taken_after, 0);
  }
}

// The processors the CPU quotas on this process's control-group path allow
// (a container run with docker --cpus), from the system's files; 0 where
// none is set. A file that cannot be read is taken as empty, which sets no
// quota either.
int64_t quota_processors_here() {
  const auto text_of = [](const char* path) {
    const std::vector<uint8_t> bytes = siren_test::read_file(path);
    return std::string(bytes.begin(), bytes.end());
  };
  const std::string groups = text_of("/proc/self/cgroup");
  const std::string mounts = text_of("/proc/self/mountinfo");
  const auto read = [](void*, const char* path, char* text, size_t capacity) {
    const std::vector<uint8_t> bytes = siren_test::read_file(path);
    const size_t length = std::min(bytes.size(), capacity - 1);
    if (length > 0) {
      std::memcpy(text, bytes.data(), length);
    }
    text[length] = '\0';
    return true;
  };
  static char path[CGROUP_PATH_BYTES];
  return cgroup_quota_processors(groups, mounts, CgroupFiles{read, nullptr}, path);
}

TEST(SampleRing, TheProcessorsCountedAreThoseTheProcessMayUse) {
  // As taskset would: this thread held to one processor, then to two, and
  // the count follows, down to what a CPU quota allows where it allows
  // fewer; on one processor no worker is started.
  const int64_t quota = quota_processors_here();
  const auto within_quota = [quota](size_t count) {
    return static_cast<int>(
        quota > 0 && quota < static_cast<int64_t>(count) ? quota : static_cast<int64_t>(count));
  };
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  // Whatever fails on the way, the thread gets all its processors back, so
  // that the tests after this one are not held to one.
  struct Restore {
    const cpu_set_t& allowed;
    ~Restore() { sched_setaffinity(0, sizeof allowed, &allowed); }
  } restore{allowed};
  std::vector<size_t> processors;
  for (size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      processors.push_back(cpu);
    }
  }
  for (const size_t count : {size_t{1}, size_t{2}}) {
    if (processors.size() < count) {
      continue;
    }
    SCOPED_TRACE(testing::Message() << count << " processors");
    cpu_set_t held;
    CPU_ZERO(&held);
    for (size_t i = 0; i < count; ++i) {
      CPU_SET(processors[i], &held);
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof held, &held), 0);
    EXPECT_EQ(platform_processor_count(), within_quota(count));
    EXPECT_EQ(computing_threads_for_this_machine(), within_quota(count) - 1);
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(platform_processor_count(), std::max(within_quota(processors.size()), 1));
}

}  // namespace
