// The ring between synthesis and writer. Both threads wait only when there
// is nothing they can do: the helper when the ring or the phase slots are
// full and no samples wait to be computed, the writer when too little is
// finished to write and no samples wait to be computed.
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
      phase_slots_(std::min(PHASE_SLOTS, slot_count_in_ring_)),
      use_helper_(options.use_helper),
      sample_count_(sample_count_for(settings.period_seconds)),
      slots_in_run_((sample_count_ + SLOT_SAMPLES - 1) / SLOT_SAMPLES),
      write_at_least_(std::max(slot_count_in_ring_ / 2, 1)),
      synthesis_(settings.period_seconds > 0 ? settings : SirenSettings{1, 0, 0}) {}

SampleRing::~SampleRing() {
  stop();
  if (helper_started_) {
    platform_join_thread(&helper_);
  }
}

int64_t SampleRing::memory_bytes() const {
  return int64_t{slot_count_in_ring_} * static_cast<int64_t>(sizeof(SampleSlot)) +
         int64_t{phase_slots_} * static_cast<int64_t>(sizeof(PhaseSlot));
}

int SampleRing::start() {
  if (sample_count_ == 0) {
    return 1;  // nothing to compute, nothing to hold
  }
  samples_.reset(new (std::nothrow) SampleSlot[static_cast<size_t>(slot_count_in_ring_)]);
  phases_.reset(new (std::nothrow) PhaseSlot[static_cast<size_t>(phase_slots_)]());
  if (samples_ == nullptr || phases_ == nullptr) {
    return 0;
  }
  helper_started_ =
      use_helper_ && platform_start_thread(&helper_, run_helper, this, HELPER_STACK_BYTES);
  return 1;
}

SampleRing::PhaseSlot& SampleRing::phase_slot(int64_t slot) const {
  return phases_[static_cast<size_t>(slot % phase_slots_)];
}

int16_t* SampleRing::sample_slot(int64_t slot) const {
  return samples_[static_cast<size_t>(slot % slot_count_in_ring_)].samples;
}

SynthesisBatch SampleRing::batch(int64_t slot) const {
  PhaseSlot& phases = phase_slot(slot);
  return SynthesisBatch{
      phases.phases,
      sample_slot(slot),
      static_cast<int32_t>(std::min<int64_t>(SLOT_SAMPLES, sample_count_ - slot * SLOT_SAMPLES)),
      phases.within_domain,
  };
}

void SampleRing::run_helper(void* ring) { static_cast<SampleRing*>(ring)->produce(); }

// Takes the oldest slot whose phases wait for their samples and computes
// them, with the lock released meanwhile. False when there is none.
bool SampleRing::finish_one(std::unique_lock<std::mutex>& lock) {
  if (stopped_ || claimed_ == begun_) {
    return false;
  }
  const int64_t slot = claimed_++;
  const SynthesisBatch work = batch(slot);
  lock.unlock();
  SirenSynthesis::finish(work);
  lock.lock();
  phase_slot(slot).finished_early = true;
  while (finished_ < claimed_ && phase_slot(finished_).finished_early) {
    phase_slot(finished_).finished_early = false;
    ++finished_;
  }
  if (waiting_ > 0) {
    changed_.notify_all();
  }
  return true;
}

// The helper: the first step of every slot, as far ahead as the ring and
// the phase slots allow; the second step of the oldest slots only while it
// can go no further, and of those left over at the end.
void SampleRing::produce() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (int64_t slot = 0; slot < slots_in_run_; ++slot) {
    // The slot needs its place in the ring and a place for its phases.
    while (!stopped_ &&
           (slot - written_ >= slot_count_in_ring_ || slot - finished_ >= phase_slots_)) {
      if (!finish_one(lock)) {
        ++waiting_;
        changed_.wait(lock);
        --waiting_;
      }
    }
    if (stopped_) {
      return;
    }
    SynthesisBatch work = batch(slot);
    lock.unlock();
    synthesis_.begin(work);
    lock.lock();
    phase_slot(slot).within_domain = work.within_domain;
    begun_ = slot + 1;
    if (waiting_ > 0) {
      changed_.notify_all();
    }
  }
  while (finish_one(lock)) {
  }
}

bool SampleRing::writer_may_write() const {
  return finished_ - written_ >= write_at_least_ || finished_ == slots_in_run_;
}

void SampleRing::stop() {
  const std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
}

// The writer: writes the finished slots, half a ring or the rest of the run
// at a time, and computes samples meanwhile; whatever is finished is written
// when there is nothing to compute, rather than waiting.
int SampleRing::write_all(WaveWriter& writer, WaveFileError* error) {
  if (!helper_started_) {
    return write_alone(writer, error);
  }
  std::unique_lock<std::mutex> lock(mutex_);
  while (written_ < slots_in_run_) {
    while (!writer_may_write()) {
      if (finish_one(lock)) {
        continue;
      }
      if (finished_ > written_) {
        break;
      }
      ++waiting_;
      changed_.wait(lock);
      --waiting_;
    }
    // Finished slots up to the ring's end lie side by side: one write.
    const int64_t ring_end = (written_ / slot_count_in_ring_ + 1) * slot_count_in_ring_;
    const int64_t end = std::min(finished_, ring_end);
    const int64_t first = written_;
    lock.unlock();
    const int64_t count = std::min(end * SLOT_SAMPLES, sample_count_) - first * SLOT_SAMPLES;
    const int appended = writer.append(sample_slot(first), count, error);
    lock.lock();
    if (!appended) {
      stopped_ = true;
      changed_.notify_all();
      return 0;
    }
    written_ = end;
    if (waiting_ > 0) {
      changed_.notify_all();
    }
  }
  return 1;
}

int SampleRing::write_alone(WaveWriter& writer, WaveFileError* error) {
  for (int64_t slot = 0; slot < slots_in_run_; ++slot) {
    SynthesisBatch work = batch(slot);
    synthesis_.begin(work);
    SirenSynthesis::finish(work);
    if (!writer.append(work.samples, work.count, error)) {
      return 0;
    }
  }
  return 1;
}
