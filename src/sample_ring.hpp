// From the synthesis to the wave file through a small ring of sample slots,
// so that memory stays the same whatever the length of the run. A helper
// thread takes the synthesis's in-order step (the running phase) slot after
// slot; the samples from the phases are computed by whichever thread is
// free, the helper or the writer (the calling thread), and the writer
// writes the finished slots in order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform_thread.hpp"
#include "siren.hpp"
#include "synthesis.hpp"
#include "wave_file.hpp"

// Samples in a slot: 8 KiB of samples, 32 KiB of phases.
inline constexpr int32_t SLOT_SAMPLES = 4096;
// Slots in the ring: 2 MiB of samples, which holds all of a default run.
inline constexpr int32_t DEFAULT_RING_SLOTS = 256;
// Slots at most whose phases are computed but whose samples are not yet:
// 256 KiB of phases.
inline constexpr int32_t PHASE_SLOTS = 8;

struct RingOptions {
  int32_t slots = DEFAULT_RING_SLOTS;
  // Without a helper the calling thread computes a slot, writes it, and so on.
  bool use_helper = true;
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

  // Whether a helper shares the work.
  bool has_helper() const { return helper_started_; }

  // Writes all the run's samples in order to the writer, which is open for
  // them; finishing it is the caller's. Returns 1 on success, or 0 with
  // *error filled (the writer has removed the file).
  int write_all(WaveWriter& writer, WaveFileError* error);

 private:
  struct alignas(64) SampleSlot {
    int16_t samples[SLOT_SAMPLES];
  };
  struct alignas(64) PhaseSlot {
    double phases[SLOT_SAMPLES];
    bool within_domain;   // passed from the first step to the second
    bool finished_early;  // see finished_
  };

  static void run_helper(void* ring);
  void produce();
  int write_alone(WaveWriter& writer, WaveFileError* error);
  bool finish_one(std::unique_lock<std::mutex>& lock);
  bool writer_may_write() const;
  void stop();
  PhaseSlot& phase_slot(int64_t slot) const;
  int16_t* sample_slot(int64_t slot) const;
  SynthesisBatch batch(int64_t slot) const;

  const int32_t slot_count_in_ring_;
  const int32_t phase_slots_;
  const bool use_helper_;
  const int64_t sample_count_;
  const int64_t slots_in_run_;
  // The writer writes once this many slots are finished (or the run's last
  // one), and computes samples meanwhile, so that it is not woken for each.
  const int32_t write_at_least_;
  SirenSynthesis synthesis_;
  std::unique_ptr<SampleSlot[]> samples_;
  std::unique_ptr<PhaseSlot[]> phases_;
  PlatformThread helper_{};
  bool helper_started_ = false;

  // Where the slots stand, guarded by mutex_. Slot s lives at s modulo the
  // ring's size, and its phases at s modulo PHASE_SLOTS. Slots below
  // begun_ have had their first step; below claimed_, someone has taken
  // their second; below finished_, all have it done (the two threads may
  // finish theirs out of order: a slot between finished_ and claimed_ that
  // is done is marked finished_early); below written_, they are in the file,
  // and their places are free.
  std::mutex mutex_;
  std::condition_variable changed_;
  int64_t begun_ = 0;
  int64_t claimed_ = 0;
  int64_t finished_ = 0;
  int64_t written_ = 0;
  bool stopped_ = false;
  int waiting_ = 0;  // threads asleep on changed_
};
