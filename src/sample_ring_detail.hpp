// The ring's entry points for the tests and checks, kept out of its face
// (sample_ring.hpp): the whole run at one go, and what a run started and
// who computed its jobs.
#pragma once

#include <cstdint>

#include "sample_ring.hpp"
#include "sample_sink.hpp"

namespace detail {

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

}  // namespace detail
