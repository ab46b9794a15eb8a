// From the synthesis to the wave file through a ring of sample slots (8 MiB):
// a helper thread computes the samples slot after slot while the calling
// thread writes them, so memory stays the same whatever the length of the
// run.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform_thread.hpp"
#include "siren.hpp"
#include "synthesis.hpp"
#include "wave_file.hpp"

// Samples in a slot: 32 KiB.
inline constexpr int32_t SLOT_SAMPLES = 16384;
// Slots in the ring: 8 MiB of samples. Until the writer begins (while the
// file is created, or an old one truncated, which takes tens of
// milliseconds for a long run's) the helper may fill all of them; from then
// on it keeps at most RUNNING_LEAD_SLOTS ahead of the writer: 2 MiB, one
// huge page where the system has them, which holds all of a default run.
// Each half lead costs the two threads a hand-over.
inline constexpr int32_t DEFAULT_RING_SLOTS = 256;
inline constexpr int32_t RUNNING_LEAD_SLOTS = 64;

struct RingOptions {
  int32_t slots = DEFAULT_RING_SLOTS;
  // Without a helper the calling thread computes a slot, writes it, and so on.
  bool use_helper = true;
  SynthesisLevel level = best_level();
  // Whether the writing thread computes samples too, rather than wait for
  // them: worth it where the synthesis is the slower side (the program's
  // case at every level), since the slots it computes cost the helper their
  // phases as well.
  bool writer_computes = false;
  // How far the helper may run ahead once the writer has begun (at most the
  // ring).
  int32_t running_lead_slots = RUNNING_LEAD_SLOTS;
};

class SampleRing {
 public:
  // For the whole run of the settings; requires an accepted period.
  explicit SampleRing(const SirenSettings& settings, const RingOptions& options = {});
  ~SampleRing();
  SampleRing(const SampleRing&) = delete;
  SampleRing& operator=(const SampleRing&) = delete;

  // Obtains the ring's memory and starts the helper, which begins on the
  // samples at once. Without a thread to be had, the calling thread will do
  // it all. Returns 1, or 0 when the memory cannot be had.
  int start();

  // The memory the ring needs, in bytes.
  int64_t memory_bytes() const;

  // Whether a helper computes the samples.
  bool has_helper() const { return helper_started_; }

  // Slots computed so far (offered ones counted), for the tests.
  int64_t slots_filled() const { return filled_.load(std::memory_order_acquire); }

  // Slots the writer computed itself, sharing the synthesis, so far.
  int64_t slots_computed_by_writer() const { return slots_computed_by_writer_; }

  // Writes all the run's samples in order to the writer, which is open for
  // them; finishing it is the caller's. Returns 1 on success, or 0 with
  // *error filled (the writer has taken the file back).
  int write_all(WaveWriter& writer, WaveFileError* error);

  // The same a piece at a time, for a caller that has more to do while the
  // file grows: writes the next samples, at least count >= 1 of them (whole
  // slots) or all that are left, and returns as write_all does. Pieces and
  // write_all may follow one another.
  int write_some(WaveWriter& writer, int64_t count, WaveFileError* error);

  // Samples written so far, and whether that is all of the run's.
  int64_t samples_written() const { return std::min(written_ * SLOT_SAMPLES, sample_count_); }
  bool all_written() const { return written_ >= slots_in_run_; }

 private:
  struct alignas(64) Slot {
    int16_t samples[SLOT_SAMPLES];
  };

  int64_t wait_until(const std::atomic<int64_t>& counter, std::atomic<int64_t>& wake_at,
                     int64_t at_least);
  void announce(std::atomic<int64_t>& counter, const std::atomic<int64_t>& wake_at, int64_t value);
  static void run_helper(void* ring);
  void produce();
  int write_alone(WaveWriter& writer, int64_t end, WaveFileError* error);
  void stop();
  int32_t slot_size(int64_t slot) const;
  int16_t* slot_samples(int64_t slot) const;

  const int32_t slot_count_in_ring_;
  const int32_t running_lead_;
  // Each side sleeps until the other has done a good part of a lead, rather
  // than being woken for every slot: the writer until this many slots are
  // filled (or the run's last one), the helper, when it is as far ahead as
  // it may be, until this many more are free.
  const int32_t wake_after_;
  const bool use_helper_;
  const bool share_;  // the writer computes the slots the helper offers it
  const int64_t sample_count_;
  const int64_t slots_in_run_;
  SirenSynthesis synthesis_;
  struct FreeRing {
    size_t bytes;  // what platform_free needs to know
    void operator()(Slot* ring) const;
  };
  std::unique_ptr<Slot[], FreeRing> ring_;
  PlatformThread helper_{};
  bool helper_started_ = false;

  // Slots below filled_ hold samples (the helper's count); slots below
  // freed_ are written, so their places may be filled again (the writer's).
  // Slot s lives at s modulo the ring's size. Each counter has its own
  // cache line, as each is written by one thread and read by the other.
  // (Not std::atomic::wait: where the system has no futex, libstdc++ 12
  // can lose a notification that comes just before the wait.)
  alignas(64) std::atomic<int64_t> filled_{0};
  alignas(64) std::atomic<int64_t> freed_{0};
  std::atomic<bool> stopped_{false};
  // Sharing: whenever the writer has taken the last offer, the helper
  // offers it the next offered_slots_ slots, with where the synthesis stands
  // before them in offer_, and goes on past them computing phases only.
  // offered_ is the first of them, or -1 once the writer has taken offer_.
  alignas(64) std::atomic<int64_t> offered_{-1};
  SirenSynthesis offer_;
  int64_t offered_slots_ = 0;
  int64_t slots_computed_by_writer_ = 0;  // the writer's
  int64_t written_ = 0;                   // slots written, the writer's
  // A side that must wait sleeps on woken_ and says at what value of the
  // other's counter it wants to be woken; the other takes the mutex and
  // wakes it only then.
  alignas(64) std::atomic<int64_t> wake_writer_at_{INT64_MAX};
  alignas(64) std::atomic<int64_t> wake_helper_at_{INT64_MAX};
  std::mutex sleep_mutex_;
  std::condition_variable woken_;
};
