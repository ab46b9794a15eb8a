// From the synthesis to the wave file through a small ring of sample slots:
// a helper thread computes the samples slot after slot while the calling
// thread writes them, so memory stays the same whatever the length of the
// run.
#pragma once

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
// Slots in the ring: 256 KiB of samples.
inline constexpr int32_t DEFAULT_RING_SLOTS = 8;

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

  // Whether a helper computes the samples.
  bool has_helper() const { return helper_started_; }

  // Writes all the run's samples in order to the writer, which is open for
  // them; finishing it is the caller's. Returns 1 on success, or 0 with
  // *error filled (the writer has removed the file).
  int write_all(WaveWriter& writer, WaveFileError* error);

 private:
  struct alignas(64) Slot {
    int16_t samples[SLOT_SAMPLES];
  };

  static void run_helper(void* ring);
  void produce();
  int write_alone(WaveWriter& writer, WaveFileError* error);
  void stop();
  int32_t slot_size(int64_t slot) const;
  int16_t* slot_samples(int64_t slot) const;

  const int32_t slot_count_in_ring_;
  const bool use_helper_;
  const int64_t sample_count_;
  const int64_t slots_in_run_;
  SirenSynthesis synthesis_;
  std::unique_ptr<Slot[]> ring_;
  PlatformThread helper_{};
  bool helper_started_ = false;

  // Slots 0 ... filled_ - 1 hold samples; 0 ... freed_ - 1 have been
  // written, so their places in the ring may be filled again. Slot s lives
  // at s modulo the ring's size. Guarded by mutex_.
  std::mutex mutex_;
  std::condition_variable filled_changed_;
  std::condition_variable freed_changed_;
  int64_t filled_ = 0;
  int64_t freed_ = 0;
  bool stopped_ = false;
};
