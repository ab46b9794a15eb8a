// Synthesis and output side by side. The phases are a running sum and must
// be computed in order: one helper thread computes them a batch at a time
// and hands each batch over. The sines of a batch can be computed by anyone:
// on longer runs a second helper does nothing else, the first takes them on
// only while it is a full ring ahead, and the main thread, which writes the
// file, takes them on whenever it has little to write. So no work is done
// twice, and while the writer waits for the system (creating or writing the
// file), the helpers still compute.
#include "render_and_save.hpp"

#if SIREN_FAST_SYNTHESIS
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>

#include "platform_memory.hpp"
#include "platform_thread.hpp"
#include "siren_fast.hpp"
#endif

#if SIREN_FAST_SYNTHESIS
namespace {

// Samples per batch: 32 KiB of phases, 8 KiB of output. Measured on a
// default run with the same 256 KiB ring: batches half as large are about
// 3 % slower (twice the hand-overs), twice as large no faster.
constexpr int32_t BATCH_SAMPLES = 4096;
// Batches in flight at most, phases computed but samples not yet finished:
// 256 KiB of phases.
constexpr int32_t RING_BATCHES = 8;

// One batch's phases in the ring, starting on a cache line, so that each
// eight-lane store of the phase helper fills exactly one line.
struct alignas(64) PhaseSlot {
  double phases[BATCH_SAMPLES];
};
// The writer writes at least this much at a time (128 KiB) when it can
// compute sines instead.
constexpr int32_t MIN_WRITE_SAMPLES = 1 << 16;
// The main thread has the system back this much of the sample buffer with
// pages (2 MiB, all of a default run) before it opens the file; the second
// helper does the rest, this much at a time (1 MiB), so that a stop is
// noticed soon.
constexpr int32_t HEAD_PREFAULT_SAMPLES = 1 << 20;
constexpr int32_t PREFAULT_SAMPLES = 1 << 19;
// The helpers' stacks. They need a few tens of KiB (arrays of a block's
// samples); this leaves room for sanitizer builds.
constexpr size_t HELPER_STACK_BYTES = size_t{256} << 10;

// The batches and who is where. Batch b's phases live in ring slot
// b % RING_BATCHES from when they are produced until its samples and those
// of every batch before it are finished; so at most RING_BATCHES batches
// are in flight, each with a slot and flags of its own. Batches are
// produced in order and claimed in order, but may finish out of order, as
// several threads work on them. Everything here is guarded by one mutex,
// held only to look and to update.
class SirenPipeline {
 public:
  SirenPipeline(const SirenSettings& settings, SampleBuffer& buffer, PhaseSlot* ring)
      : settings_(settings),
        buffer_(buffer),
        ring_(ring),
        batch_count_((buffer.sample_count + BATCH_SAMPLES - 1) / BATCH_SAMPLES) {}

  // The first helper: all the phases, as fast as it can, and sines only
  // while the ring is full.
  void produce() {
    SweepPhases phases(settings_);
    std::unique_lock<std::mutex> lock(mutex_);
    for (int32_t batch = 0; batch < batch_count_; ++batch) {
      // The slot is free once the batch that used it before has finished.
      while (!stopped_ && batch - finished_ >= RING_BATCHES) {
        if (!claim_and_render(lock)) {
          changed_.wait(lock);
        }
      }
      if (stopped_) {
        return;
      }
      lock.unlock();
      const bool within_domain = phases.next_in_block_order(slot(batch), batch_size(batch));
      lock.lock();
      within_domain_[batch % RING_BATCHES] = within_domain;
      ++produced_;
      changed_.notify_all();
    }
    while (claim_and_render(lock)) {
    }
  }

  // A second helper: first it has the system back the sample buffer beyond
  // its head with pages (see prefault_head), then sines only, as long as
  // there are batches to come.
  void consume() {
    prefault_tail();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopped_ && claimed_ < batch_count_) {
      if (!claim_and_render(lock)) {
        changed_.wait(lock);
      }
    }
  }

  // The writer: returns once samples beyond `written` are finished, working
  // on the sines itself in the meantime when it can.
  int32_t wait_beyond(int32_t written) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      const int32_t ready = std::min(finished_ * BATCH_SAMPLES, buffer_.sample_count);
      // Small writes cost the system more per byte: while there are sines to
      // compute, a write waits until it is worth it.
      if (ready - written >= MIN_WRITE_SAMPLES || ready == buffer_.sample_count) {
        return ready;
      }
      if (!claim_and_render(lock)) {
        if (ready > written) {
          return ready;
        }
        changed_.wait(lock);
      }
    }
  }

  // Has the system back the head of the sample buffer with pages, so that no
  // one computing sines there stops for a page fault (one call for many
  // pages costs less than a fault on each). The main thread does this before
  // it opens the file: the second helper, which does the rest, gets a core
  // only when the main thread leaves one, and measured on a default run,
  // leaving it all to that helper was 2 % slower.
  void prefault_head() {
    platform_prefault(buffer_.samples, static_cast<size_t>(head_samples()) * sizeof(int16_t));
  }

  // No more samples are wanted (the file failed, or all is written).
  void stop() {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }

 private:
  int32_t head_samples() const { return std::min(HEAD_PREFAULT_SAMPLES, buffer_.sample_count); }

  void prefault_tail() {
    // Steps by what is left, so that the index never passes the sample
    // count, which may be close to the largest int32_t.
    int32_t count = 0;
    for (int32_t start = head_samples(); start < buffer_.sample_count; start += count) {
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) {
          return;
        }
      }
      count = std::min(PREFAULT_SAMPLES, buffer_.sample_count - start);
      platform_prefault(buffer_.samples + start, static_cast<size_t>(count) * sizeof(int16_t));
    }
  }

  double* slot(int32_t batch) const { return ring_[batch % RING_BATCHES].phases; }

  int32_t batch_size(int32_t batch) const {
    return std::min(BATCH_SAMPLES, buffer_.sample_count - batch * BATCH_SAMPLES);
  }

  // Takes the oldest batch whose phases are waiting and computes its
  // samples, with the lock released meanwhile. False when there is none.
  bool claim_and_render(std::unique_lock<std::mutex>& lock) {
    if (stopped_ || claimed_ == produced_) {
      return false;
    }
    const int32_t batch = claimed_++;
    const bool within_domain = within_domain_[batch % RING_BATCHES];
    lock.unlock();
    samples_from_block_order(slot(batch), buffer_.samples + batch * BATCH_SAMPLES,
                             batch_size(batch), within_domain);
    lock.lock();
    done_[batch % RING_BATCHES] = true;
    while (finished_ < claimed_ && done_[finished_ % RING_BATCHES]) {
      done_[finished_ % RING_BATCHES] = false;
      ++finished_;
    }
    changed_.notify_all();
    return true;
  }

  const SirenSettings& settings_;
  SampleBuffer& buffer_;
  PhaseSlot* const ring_;
  const int32_t batch_count_;

  std::mutex mutex_;
  // Every change below is announced here; a thread with nothing to do
  // sleeps on it.
  std::condition_variable changed_;
  int32_t produced_ = 0;                   // batches whose phases are in the ring
  int32_t claimed_ = 0;                    // batches whose samples someone has begun
  int32_t finished_ = 0;                   // all batches below this have their samples
  bool within_domain_[RING_BATCHES] = {};  // all phases in the slot fit the vector sine
  bool done_[RING_BATCHES] = {};           // finished early, for batches finished_ ... claimed_ - 1
  bool stopped_ = false;
};

int32_t wait_beyond(void* context, int32_t written) {
  return static_cast<SirenPipeline*>(context)->wait_beyond(written);
}

void produce(void* pipeline) { static_cast<SirenPipeline*>(pipeline)->produce(); }

void consume(void* pipeline) { static_cast<SirenPipeline*>(pipeline)->consume(); }

// Computes the samples on helper threads while this one writes them.
// Without memory for the ring or any thread, computes everything first.
int save_while_rendering(const SirenSettings& settings, SampleBuffer& buffer, const char* path,
                         WaveFileError* error) {
  const std::unique_ptr<PhaseSlot[]> ring(new (std::nothrow) PhaseSlot[RING_BATCHES]);
  if (ring != nullptr) {
    SirenPipeline pipeline(settings, buffer, ring.get());
    PlatformThread producer{};
    if (platform_start_thread(&producer, produce, &pipeline, HELPER_STACK_BYTES)) {
      // The phase helper fills the ring first and should not stop for a page
      // fault on each of its pages. Backing it here, while that helper
      // starts on its first phases, keeps this off the path that every
      // sample waits for.
      platform_prefault(ring.get(), sizeof(PhaseSlot) * RING_BATCHES);
      // The second helper first backs the sample buffer beyond its head with
      // pages. A run that fits in the head (a default run does) goes without
      // it: on two cores a third busy thread takes time slices from the
      // writer. Measured on default runs (four sets of 1,001 interleaved
      // rounds), starting it anyway was 4 % slower when each run creates
      // the file, and 2 % faster only when each run replaces a file that the
      // run just before it wrote and the system is still writing to disk.
      // Without it the others compute all the sines.
      PlatformThread consumer{};
      const bool consuming =
          buffer.sample_count > HEAD_PREFAULT_SAMPLES &&
          platform_start_thread(&consumer, consume, &pipeline, HELPER_STACK_BYTES) != 0;
      pipeline.prefault_head();
      const int saved = save_wave_file_as_ready(path, buffer.samples, buffer.sample_count,
                                                SamplesReady{wait_beyond, &pipeline}, error);
      pipeline.stop();
      platform_join_thread(&producer);
      if (consuming) {
        platform_join_thread(&consumer);
      }
      return saved;
    }
  }
  render_siren(settings, buffer);
  return save_wave_file(path, buffer.samples, buffer.sample_count, error);
}

}  // namespace
#endif

int render_and_save_siren(const SirenSettings& settings, SampleBuffer& buffer, const char* path,
                          WaveFileError* error) {
#if SIREN_FAST_SYNTHESIS
  if (buffer.sample_count > 0) {
    return save_while_rendering(settings, buffer, path, error);
  }
#else
  if (buffer.sample_count > 0) {
    render_siren(settings, buffer);  // one thread: compute everything, then write
  }
#endif
  return save_wave_file(path, buffer.samples, buffer.sample_count, error);
}
