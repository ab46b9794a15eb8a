// From the synthesis to the file through a ring of sample slots (8 MiB),
// spread over the processors the process may use: one walker thread goes
// through the run in order with the synthesis's phases only and hands out
// jobs (where the synthesis stands before a group of slots, and those
// slots); workers compute the jobs into their slots; the calling thread, the
// writer, hands the slots in order to a sink, and computes a job itself
// when it would otherwise wait. Memory stays the same whatever the length of
// the run or the number of workers; the file is the same whoever computed
// which job.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform_thread.hpp"
#include "sample_sink.hpp"
#include "siren.hpp"
#include "synthesis.hpp"

// Samples in a slot: 32 KiB.
inline constexpr int32_t SLOT_SAMPLES = 16384;
// Slots in the ring: 8 MiB of samples, however many workers there are.
inline constexpr int32_t DEFAULT_RING_SLOTS = 256;
// Slots written at most at once: 512 KiB, whole pages, and large enough
// that a write's fixed cost is small beside copying it (why this size: "The
// write size" in docs/performance.md).
inline constexpr int32_t WRITE_SLOTS = 16;
// Slots in a job: a write's worth, some hundreds of microseconds of work at
// the fast levels, so that handing out and announcing a job costs little
// beside it.
inline constexpr int32_t DEFAULT_JOB_SLOTS = WRITE_SLOTS;

// Threads that compute at most, the walker included, however many
// processors there are: more stop paying (see docs/performance.md).
inline constexpr int32_t MAX_COMPUTING_THREADS = 8;

// A run starts a computing thread for every so many of its jobs, at the
// most: on a short run more threads cost more to start, and to wake idle
// processors for, than they save (see docs/performance.md).
inline constexpr int32_t JOBS_PER_COMPUTING_THREAD = 8;

// How many computing threads pay on this machine: one less than the
// processors the process may use (the writer has the last), at most
// MAX_COMPUTING_THREADS; 0 on one processor, where the writer computes
// every job itself.
int32_t computing_threads_for_this_machine();

struct RingOptions {
  int32_t slots = DEFAULT_RING_SLOTS;
  int32_t job_slots = DEFAULT_JOB_SLOTS;
  // Threads that compute the jobs: the walker, which computes whenever it
  // cannot walk on, and workers besides it; 0: the calling thread computes
  // a write's worth of slots, writes them, and so on, with no thread of its
  // own. A run starts no more than one for every JOBS_PER_COMPUTING_THREAD
  // of its jobs (one at least).
  int32_t computing_threads = computing_threads_for_this_machine();
  SynthesisLevel level = best_level();
  // Whether the writer, rather than wait for the next job, computes one that
  // no worker has taken yet: worth it where the synthesis is the slower
  // side.
  bool writer_computes = true;
};

namespace detail {
struct SampleRingAccess;  // sample_ring_detail.hpp
}

class SampleRing {
 public:
  // For the whole run of the settings; requires an accepted period.
  explicit SampleRing(const SirenSettings& settings, const RingOptions& options = {});
  ~SampleRing();
  SampleRing(const SampleRing&) = delete;
  SampleRing& operator=(const SampleRing&) = delete;

  // Obtains the ring's memory, all it needs for the run: nothing is
  // allocated after it but what starting the threads takes (their stacks),
  // whose lack only means fewer threads. Returns 1, or 0 when the memory
  // cannot be had.
  [[nodiscard]] int prepare();

  // Prepares the ring if that is not done yet, and starts the walker and
  // the workers, which begin on the samples at once. Where no thread can be
  // had, the calling thread does it all, or with the workers that could be
  // started. Returns 1, or 0 when the memory cannot be had (never once
  // prepare has returned 1).
  [[nodiscard]] int start();

  // The memory the ring needs, in bytes: its slots and its job places.
  int64_t memory_bytes() const;

  // Writes the next samples in order to the sink, at least count >= 1 of
  // them (whole jobs) or all that are left, so that the caller has a turn
  // while the file grows. Returns 1 on success, or 0 when the sink failed:
  // every thread has been told to stop by then (they are joined as the ring
  // is destroyed), and each later call returns 0 at once.
  [[nodiscard]] int write_some(const SampleSink& sink, int64_t count);

  // Samples written so far, and whether that is all of the run's.
  int64_t samples_written() const { return std::min(written_ * job_length(), sample_count_); }
  bool all_written() const { return written_ >= jobs_in_run_; }

 private:
  friend struct detail::SampleRingAccess;

  struct alignas(64) Slot {
    int16_t samples[SLOT_SAMPLES];
  };
  // A job's place among those in flight: where the synthesis stands before
  // its first slot, and the number of the job whose samples its slots hold
  // once computed.
  struct alignas(64) JobPlace {
    explicit JobPlace(const SirenSynthesis& synthesis) : start(synthesis) {}
    SirenSynthesis start;
    std::atomic<int64_t> done{-1};
  };
  // A side's wait: its condition variable, how many of that side sleep on
  // it, and (for a side of one thread) what it waits for: the walker, the
  // count of written jobs; the writer, the job to write. A cache line of its
  // own, as each side's is looked at by the others.
  struct alignas(64) Sleepers {
    std::condition_variable woken;
    std::atomic<int> count{0};
    std::atomic<int64_t> wake_at{0};
  };

  enum class Wake { ONE, ALL };
  template <typename Ready>
  void wait(Sleepers& sleepers, int64_t wake_at, Ready ready);
  void wake(Sleepers& sleepers, Wake how);
  static void run_walker(void* ring);
  static void run_worker(void* ring);
  void walk();
  void work();
  bool take(int64_t job);
  void compute(int64_t job);
  // Whether a job's samples are computed.
  bool is_done(int64_t job) const;
  // Hands the computed jobs from first to end to the sink, in as few appends
  // as the ring's end allows; false when the sink fails.
  bool append_jobs(const SampleSink& sink, int64_t first, int64_t end) const;
  int write_alone(const SampleSink& sink, int64_t end);
  void stop();
  int64_t first_slot(int64_t job) const { return job * job_slots_; }
  // The slot after a job's last one: the next job's first, or the run's end.
  int64_t end_slot(int64_t job) const { return std::min(first_slot(job + 1), slots_in_run_); }
  // The samples of a whole job (the run's last may have fewer).
  int64_t job_length() const { return int64_t{job_slots_} * SLOT_SAMPLES; }
  int32_t slot_length(int64_t slot) const;
  int16_t* samples_of_slot(int64_t slot) const;
  int64_t job_samples(int64_t job) const;

  const int32_t slot_count_in_ring_;
  const int32_t job_slots_;
  // Jobs in flight at most, each with its place: as many as the ring holds.
  const int32_t place_count_;
  const int32_t computing_threads_wanted_;
  const bool writer_computes_;
  int64_t walk_lead_ = 1;  // set by start, before the walker starts
  const int64_t sample_count_;
  const int64_t slots_in_run_;
  const int64_t jobs_in_run_;
  SirenSynthesis walker_synthesis_;  // the walker's, or the writer's alone
  // One block from the system: the slots, then the job places after them
  // (a place never moves).
  struct FreeRing {
    size_t bytes;  // what platform_free needs to know
    int32_t places;
    void operator()(Slot* ring) const;
  };
  std::unique_ptr<Slot[], FreeRing> ring_;
  JobPlace* places_ = nullptr;
  PlatformThread walker_{};
  bool walker_started_ = false;
  std::array<PlatformThread, MAX_COMPUTING_THREADS> workers_{};
  int32_t workers_started_ = 0;

  // Jobs below walked_ have their start in their place (the walker's);
  // below taken_, a computing thread (a worker, the walker or the writer)
  // has them; below written_, they are written, so their places and slots
  // may serve again (the writer's). A job's place says when it is computed.
  // Each counter, the stop, the mutex and each side's wait have a cache line
  // of their own, so that one thread's stores do not take from the others
  // the lines they look at; the writer's own counts go on the line that
  // only the writer stores to.
  alignas(64) std::atomic<int64_t> walked_{0};
  alignas(64) std::atomic<int64_t> taken_{0};
  alignas(64) std::atomic<int64_t> written_jobs_{0};
  int64_t written_ = 0;  // the writer's own count of written_jobs_
  int64_t jobs_computed_by_writer_ = 0;
  alignas(64) std::atomic<bool> stopped_{false};
  alignas(64) std::mutex sleep_mutex_;
  Sleepers walker_sleeps_;  // for room in the ring
  Sleepers workers_sleep_;  // for a job walked and not taken
  Sleepers writer_sleeps_;  // for the next job, computed or free to take
};
