// The ring between synthesis and writer: one producer and one consumer, each
// with a counter of its own. A side that must wait sleeps on the other's
// counter (a futex on Linux) and is woken only when there is a good part of
// a ring for it to do.
#include "sample_ring.hpp"

#include <algorithm>
#include <cstdint>
#include <new>

#include "platform_memory.hpp"
#include "settings.hpp"

namespace {

// The helper's stack. It needs a few tens of KiB (arrays of a block's
// samples); this leaves room for sanitizer builds.
constexpr size_t HELPER_STACK_BYTES = size_t{256} << 10;

}  // namespace

SampleRing::SampleRing(const SirenSettings& settings, const RingOptions& options)
    : slot_count_in_ring_(std::max(options.slots, 1)),
      wake_after_(std::max(slot_count_in_ring_ / 2, 1)),
      use_helper_(options.use_helper),
      sample_count_(sample_count_for(settings.period_seconds)),
      slots_in_run_((sample_count_ + SLOT_SAMPLES - 1) / SLOT_SAMPLES),
      synthesis_(settings.period_seconds > 0 ? settings : SirenSettings{1, 0, 0}) {}

SampleRing::~SampleRing() {
  stop();
  if (helper_started_) {
    platform_join_thread(&helper_);
  }
}

void SampleRing::FreeRing::operator()(Slot* ring) const { platform_free(ring); }

int64_t SampleRing::memory_bytes() const {
  return int64_t{slot_count_in_ring_} * static_cast<int64_t>(sizeof(Slot));
}

int SampleRing::start() {
  if (sample_count_ == 0) {
    return 1;  // nothing to compute, nothing to hold
  }
  void* const memory = platform_allocate(static_cast<size_t>(memory_bytes()));
  if (memory == nullptr) {
    return 0;
  }
  ring_.reset(static_cast<Slot*>(memory));  // slots are plain arrays of samples
  helper_started_ =
      use_helper_ && platform_start_thread(&helper_, run_helper, this, HELPER_STACK_BYTES);
  return 1;
}

int32_t SampleRing::slot_size(int64_t slot) const {
  return static_cast<int32_t>(std::min<int64_t>(SLOT_SAMPLES, sample_count_ - slot * SLOT_SAMPLES));
}

int16_t* SampleRing::slot_samples(int64_t slot) const {
  return ring_[static_cast<size_t>(slot % slot_count_in_ring_)].samples;
}

void SampleRing::run_helper(void* ring) { static_cast<SampleRing*>(ring)->produce(); }

void SampleRing::produce() {
  for (int64_t slot = 0; slot < slots_in_run_; ++slot) {
    int64_t freed = freed_.load(std::memory_order_acquire);
    if (slot - freed >= slot_count_in_ring_) {
      // The ring is full: wait until the writer has freed a good part of it
      // (or stopped, which frees it all).
      while (slot - freed > slot_count_in_ring_ - wake_after_) {
        freed_.wait(freed, std::memory_order_acquire);
        freed = freed_.load(std::memory_order_acquire);
      }
    }
    if (stopped_.load(std::memory_order_acquire)) {
      return;
    }
    synthesis_.next(slot_samples(slot), slot_size(slot));
    filled_.store(slot + 1, std::memory_order_release);
    // Cheap unless the writer sleeps, and it sleeps only until then.
    if (slot + 1 - freed >= wake_after_ || slot + 1 == slots_in_run_) {
      filled_.notify_one();
    }
  }
}

void SampleRing::stop() {
  stopped_.store(true, std::memory_order_release);
  // Nothing more will be written: all the ring is free, which wakes the
  // helper if it waits for room, to find that it is to stop.
  freed_.store(INT64_MAX / 2, std::memory_order_release);
  freed_.notify_one();
}

int SampleRing::write_all(WaveWriter& writer, WaveFileError* error) {
  if (!helper_started_) {
    return write_alone(writer, error);
  }
  int64_t written = 0;
  while (written < slots_in_run_) {
    int64_t filled = filled_.load(std::memory_order_acquire);
    while (filled - written < wake_after_ && filled < slots_in_run_) {
      filled_.wait(filled, std::memory_order_acquire);
      filled = filled_.load(std::memory_order_acquire);
    }
    // Filled slots up to the ring's end lie side by side: one write.
    const int64_t ring_end = (written / slot_count_in_ring_ + 1) * slot_count_in_ring_;
    const int64_t end = std::min(filled, ring_end);
    const int64_t count = (end - 1 - written) * int64_t{SLOT_SAMPLES} + int64_t{slot_size(end - 1)};
    if (!writer.append(slot_samples(written), count, error)) {
      stop();
      return 0;
    }
    written = end;
    freed_.store(written, std::memory_order_release);
    freed_.notify_one();
  }
  return 1;
}

int SampleRing::write_alone(WaveWriter& writer, WaveFileError* error) {
  for (int64_t slot = 0; slot < slots_in_run_; ++slot) {
    int16_t* const samples = slot_samples(slot);
    synthesis_.next(samples, slot_size(slot));
    if (!writer.append(samples, slot_size(slot), error)) {
      return 0;
    }
  }
  return 1;
}
