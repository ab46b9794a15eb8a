// The ring between synthesis and writer: one producer and one consumer, each
// with a counter of its own. A side that must wait sleeps until the other's
// counter says there is a good part of a lead for it to do. The writer may
// also compute the slots the helper offers it, a few at a time, rather than
// wait for samples.
#include "sample_ring.hpp"

#include <algorithm>
#include <cstdint>
#include <thread>

#include "platform_memory.hpp"
#include "settings.hpp"

namespace {

// The helper's stack. It needs a few tens of KiB (the synthesis's block
// arrays, thread-local, which glibc keeps in the thread's stack block);
// this leaves room for sanitizer builds.
constexpr size_t HELPER_STACK_BYTES = size_t{256} << 10;

// How often a side that must wait gives up its processor before it sleeps.
constexpr int YIELDS_BEFORE_SLEEP = 12;

// Slots the helper hands the writer at once: a hand-over costs the writer
// a wait for the helper's next offer, which at the faster levels is as long
// as computing a slot, so it gets several (the counts tried are in
// docs/performance.md).
constexpr int64_t SLOTS_PER_OFFER = 4;

}  // namespace

SampleRing::SampleRing(const SirenSettings& settings, const RingOptions& options)
    : slot_count_in_ring_(std::max(options.slots, 1)),
      running_lead_(std::clamp(options.running_lead_slots, 1, slot_count_in_ring_)),
      wake_after_(std::max(running_lead_ / 2, 1)),
      use_helper_(options.use_helper),
      share_(options.writer_computes),
      sample_count_(sample_count_for(settings.period_seconds)),
      slots_in_run_((sample_count_ + SLOT_SAMPLES - 1) / SLOT_SAMPLES),
      synthesis_(settings.period_seconds > 0 ? settings : SirenSettings{1, 0, 0}, options.level),
      offer_(synthesis_) {}

SampleRing::~SampleRing() {
  stop();
  if (helper_started_) {
    platform_join_thread(&helper_);
  }
}

void SampleRing::FreeRing::operator()(Slot* ring) const { platform_free(ring, bytes); }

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
  // Slots are plain arrays of samples.
  ring_ = std::unique_ptr<Slot[], FreeRing>(static_cast<Slot*>(memory),
                                            FreeRing{static_cast<size_t>(memory_bytes())});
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

// Returns the counter's value once it is at least at_least. The other side
// is often about to get there: first this thread gives up its processor a
// few times, which also lets the system's own work run, and sleeps only
// then, since a sleep and a wake-up cost more than such a short wait (see
// docs/performance.md). The sleeper says when to wake it before it looks at
// the counter, and the side that moves a counter looks at that after it
// (both in one total order), so one of the two always sees the other.
int64_t SampleRing::wait_until(const std::atomic<int64_t>& counter, std::atomic<int64_t>& wake_at,
                               int64_t at_least) {
  int64_t value = counter.load(std::memory_order_seq_cst);
  for (int i = 0; i < YIELDS_BEFORE_SLEEP && value < at_least; ++i) {
    std::this_thread::yield();
    value = counter.load(std::memory_order_seq_cst);
  }
  if (value >= at_least) {
    return value;
  }
  std::unique_lock<std::mutex> lock(sleep_mutex_);
  wake_at.store(at_least, std::memory_order_seq_cst);
  for (value = counter.load(std::memory_order_seq_cst); value < at_least;
       value = counter.load(std::memory_order_seq_cst)) {
    woken_.wait(lock);
  }
  wake_at.store(INT64_MAX, std::memory_order_seq_cst);
  return value;
}

// Moves a counter on, and wakes the other side if it sleeps until then.
// Taking the mutex first means a sleeper is either still to look at the
// counter or already waiting.
void SampleRing::announce(std::atomic<int64_t>& counter, const std::atomic<int64_t>& wake_at,
                          int64_t value) {
  counter.store(value, std::memory_order_seq_cst);
  if (value >= wake_at.load(std::memory_order_seq_cst)) {
    { const std::lock_guard<std::mutex> lock(sleep_mutex_); }
    woken_.notify_all();
  }
}

void SampleRing::run_helper(void* ring) { static_cast<SampleRing*>(ring)->produce(); }

void SampleRing::produce() {
  for (int64_t slot = 0; slot < slots_in_run_; ++slot) {
    // Before the writer's first write the whole ring may fill: the file is
    // being opened, which for an old long one takes a while. After it, a
    // shorter lead keeps the samples the writer reads fresh in the caches.
    const int64_t freed = freed_.load(std::memory_order_acquire);
    const int64_t lead = freed == 0 ? slot_count_in_ring_ : running_lead_;
    if (slot - freed >= lead) {
      // As far ahead as it may be: wait until the writer has freed a good
      // part more (or stopped, which frees it all).
      wait_until(freed_, wake_helper_at_, slot - lead + wake_after_);
    }
    if (stopped_.load(std::memory_order_acquire)) {
      return;
    }
    if (share_ && freed > 0 && offered_.load(std::memory_order_acquire) < 0) {
      // The writer has begun writing and taken the last offer: it gets this
      // slot and the next few, as many as the lead leaves room for, and the
      // helper moves on past them with their phases only. (Before the first
      // write it is opening the file.)
      const int64_t room = lead - (slot - freed_.load(std::memory_order_acquire));
      const int64_t count =
          std::clamp<int64_t>(std::min(room, slots_in_run_ - slot), 1, SLOTS_PER_OFFER);
      offer_ = synthesis_;
      offered_slots_ = count;
      offered_.store(slot, std::memory_order_release);
      for (int64_t i = 0; i < count; ++i) {
        synthesis_.skip(slot_size(slot + i));
      }
      slot += count - 1;  // the last of them, which the announcement counts
    } else {
      synthesis_.next(slot_samples(slot), slot_size(slot));
    }
    announce(filled_, wake_writer_at_, slot + 1);
  }
}

void SampleRing::stop() {
  stopped_.store(true, std::memory_order_release);
  // Nothing more will be written: all the ring is free, which wakes the
  // helper if it waits for room, to find that it is to stop.
  announce(freed_, wake_helper_at_, INT64_MAX / 2);
}

int SampleRing::write_all(WaveWriter& writer, WaveFileError* error) {
  return write_some(writer, sample_count_, error);
}

int SampleRing::write_some(WaveWriter& writer, int64_t count, WaveFileError* error) {
  const int64_t end_of_piece =
      std::min(written_ + (count + SLOT_SAMPLES - 1) / SLOT_SAMPLES, slots_in_run_);
  if (!helper_started_) {
    return write_alone(writer, end_of_piece, error);
  }
  while (written_ < end_of_piece) {
    const int64_t written = written_;
    int64_t filled = filled_.load(std::memory_order_acquire);
    if (!share_) {
      filled = wait_until(filled_, wake_writer_at_, std::min(written + wake_after_, slots_in_run_));
    } else if (filled <= written) {
      filled = wait_until(filled_, wake_writer_at_, written + 1);
    }
    // Filled slots up to the ring's end lie side by side: one write.
    const int64_t ring_end = (written / slot_count_in_ring_ + 1) * slot_count_in_ring_;
    int64_t end = std::min(filled, ring_end);
    // Slots offered to the writer are counted as filled but still to be
    // computed: first the slots before them are written, then they are
    // computed in their places.
    const int64_t offered = offered_.load(std::memory_order_acquire);
    if (offered == written) {
      // Taken before they are computed, so that the helper can offer the
      // next ones meanwhile: the writer then has some ready when it is done.
      SirenSynthesis taken = offer_;
      const int64_t taken_slots = offered_slots_;
      offered_.store(-1, std::memory_order_release);
      for (int64_t slot = offered; slot < offered + taken_slots; ++slot) {
        taken.next(slot_samples(slot), slot_size(slot));
      }
      slots_computed_by_writer_ += taken_slots;
    } else if (offered > written && offered < end) {
      end = offered;
    }
    const int64_t samples =
        (end - 1 - written) * int64_t{SLOT_SAMPLES} + int64_t{slot_size(end - 1)};
    if (!writer.append(slot_samples(written), samples, error)) {
      stop();
      return 0;
    }
    written_ = end;
    announce(freed_, wake_helper_at_, end);
  }
  return 1;
}

int SampleRing::write_alone(WaveWriter& writer, int64_t end, WaveFileError* error) {
  for (; written_ < end; ++written_) {
    // One slot, computed and written in turn, stays in the caches.
    int16_t* const samples = slot_samples(0);
    synthesis_.next(samples, slot_size(written_));
    if (!writer.append(samples, slot_size(written_), error)) {
      return 0;
    }
  }
  return 1;
}
