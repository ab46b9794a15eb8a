// The ring between synthesis and writer: one producer, one consumer, in
// order. The helper fills a slot while its place is free; the writer writes
// every filled slot up to the ring's end in one go and then frees them.
#include "sample_ring.hpp"

#include <algorithm>
#include <new>

#include "settings.hpp"

namespace {

// The helper's stack. It needs a few tens of KiB (arrays of a block's
// samples); this leaves room for sanitizer builds.
constexpr size_t HELPER_STACK_BYTES = size_t{256} << 10;

}  // namespace

SampleRing::SampleRing(const SirenSettings& settings, const RingOptions& options)
    : slot_count_in_ring_(std::max(options.slots, 1)),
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

int64_t SampleRing::memory_bytes() const {
  return int64_t{slot_count_in_ring_} * static_cast<int64_t>(sizeof(Slot));
}

int SampleRing::start() {
  if (sample_count_ == 0) {
    return 1;  // nothing to compute, nothing to hold
  }
  ring_.reset(new (std::nothrow) Slot[static_cast<size_t>(slot_count_in_ring_)]);
  if (ring_ == nullptr) {
    return 0;
  }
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
    {
      std::unique_lock<std::mutex> lock(mutex_);
      freed_changed_.wait(lock,
                          [&] { return stopped_ || slot - freed_ < slot_count_in_ring_; });
      if (stopped_) {
        return;
      }
    }
    synthesis_.next(slot_samples(slot), slot_size(slot));
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      filled_ = slot + 1;
    }
    filled_changed_.notify_one();
  }
}

void SampleRing::stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  freed_changed_.notify_one();
}

int SampleRing::write_all(WaveWriter& writer, WaveFileError* error) {
  if (!helper_started_) {
    return write_alone(writer, error);
  }
  int64_t written = 0;
  while (written < slots_in_run_) {
    int64_t filled = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      filled_changed_.wait(lock, [&] { return filled_ > written; });
      filled = filled_;
    }
    // Filled slots up to the ring's end lie side by side: one write.
    const int64_t ring_end = (written / slot_count_in_ring_ + 1) * slot_count_in_ring_;
    const int64_t end = std::min(filled, ring_end);
    const int64_t count =
        (end - 1 - written) * int64_t{SLOT_SAMPLES} + int64_t{slot_size(end - 1)};
    if (!writer.append(slot_samples(written), count, error)) {
      stop();
      return 0;
    }
    written = end;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      freed_ = written;
    }
    freed_changed_.notify_one();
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
