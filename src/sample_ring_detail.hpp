// The ring's entry points for the tests and checks, kept out of its face
// (sample_ring.hpp): the whole run at one go, what a run started and who
// computed its jobs, and where the members its threads share lie.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sample_ring.hpp"
#include "sample_sink.hpp"

namespace detail {

// A member of the ring that its threads share: where it lies, and its size.
struct SharedField {
  const char* name;
  uintptr_t address;
  size_t size;
};

// What the tests look at inside a ring.
struct SampleRingAccess {
  static int write_all(SampleRing& ring, const SampleSink& sink) {
    return ring.write_some(sink, ring.sample_count_);
  }
  static int32_t computing_thread_count(const SampleRing& ring) {
    return (ring.walker_started_ ? 1 : 0) + ring.workers_started_;
  }
  static int64_t jobs_computed_by_writer(const SampleRing& ring) {
    return ring.jobs_computed_by_writer_;
  }
  static int64_t jobs_in_run(const SampleRing& ring) { return ring.jobs_in_run_; }
  static std::vector<SharedField> shared_fields(const SampleRing& ring) {
    const auto field = [](const char* name, const auto& member) {
      return SharedField{name, reinterpret_cast<uintptr_t>(&member), sizeof member};
    };
    return {field("walked", ring.walked_),
            field("taken", ring.taken_),
            field("written jobs", ring.written_jobs_),
            field("stopped", ring.stopped_),
            field("sleep mutex", ring.sleep_mutex_),
            field("walker's wait", ring.walker_sleeps_),
            field("workers' wait", ring.workers_sleep_),
            field("writer's wait", ring.writer_sleeps_)};
  }
};

// Writes all the run's samples in order to the sink, as write_some does a
// piece at a time (the program's way), and returns as it does. Pieces may
// come before it.
inline int write_all(SampleRing& ring, const SampleSink& sink) {
  return SampleRingAccess::write_all(ring, sink);
}

// The threads that compute the run's jobs, the walker included (0 where the
// writer computes alone).
inline int32_t computing_thread_count(const SampleRing& ring) {
  return SampleRingAccess::computing_thread_count(ring);
}

// The jobs the writer computed itself so far.
inline int64_t jobs_computed_by_writer(const SampleRing& ring) {
  return SampleRingAccess::jobs_computed_by_writer(ring);
}

// The jobs in the run.
inline int64_t jobs_in_run(const SampleRing& ring) { return SampleRingAccess::jobs_in_run(ring); }

// The members the ring's threads share and store to: its counters, its stop,
// its mutex and each side's wait.
inline std::vector<SharedField> shared_fields(const SampleRing& ring) {
  return SampleRingAccess::shared_fields(ring);
}

}  // namespace detail
