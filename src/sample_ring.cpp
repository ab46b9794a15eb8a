// The ring between synthesis and writer: a walker that hands out jobs in
// order, workers that take them as they come, and the writer that writes
// them in order. The walker is the only one that goes through the run's
// phases one after another (the cheap part), and computes jobs itself only
// when it may not go further ahead; a job carries all its worker needs, so
// workers share nothing while they compute. A side that must wait gives up
// its processor a few times, then sleeps until the side it waits for says
// there is something for it.
#include "sample_ring.hpp"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <memory>
#include <new>
#include <thread>

#include "platform_memory.hpp"

namespace {

// The stack of the walker and of each worker. They need a few tens of KiB
// (the synthesis's block arrays, thread-local, which glibc keeps in the
// thread's stack block); this leaves room for sanitizer builds.
constexpr size_t THREAD_STACK_BYTES = size_t{256} << 10;

// How many jobs a computing thread the walker keeps walked ahead of those
// taken: enough that no worker waits for the walker, few enough that the
// walker computes early in a run, when the workers are still starting.
constexpr int64_t WALK_LEAD_PER_THREAD = 2;

// How often a side that must wait gives up its processor before it sleeps:
// the other side is often about to get there, and a sleep and a wake-up
// cost more than such a short wait.
constexpr int YIELDS_BEFORE_SLEEP = 12;

}  // namespace

int32_t computing_threads_for_this_machine() {
  return std::clamp(platform_processor_count() - 1, 0, MAX_COMPUTING_THREADS);
}

SampleRing::SampleRing(const SirenSettings& settings, const RingOptions& options)
    : slot_count_in_ring_(std::max(options.slots, 1)),
      job_slots_(std::clamp(options.job_slots, 1, slot_count_in_ring_)),
      place_count_(slot_count_in_ring_ / job_slots_),
      computing_threads_wanted_(std::clamp(options.computing_threads, 0, MAX_COMPUTING_THREADS)),
      writer_computes_(options.writer_computes),
      sample_count_(run_counts(settings.period_seconds).samples),
      slots_in_run_((sample_count_ + SLOT_SAMPLES - 1) / SLOT_SAMPLES),
      jobs_in_run_((slots_in_run_ + job_slots_ - 1) / job_slots_),
      // A 0-second run computes nothing, but the synthesis is built all the
      // same, and its sweep needs a period of a second at least (its slope
      // is over half a cycle): any such settings do.
      walker_synthesis_(settings.period_seconds > 0 ? settings : SirenSettings{1, 0, 0},
                        options.level) {}

SampleRing::~SampleRing() {
  stop();
  if (walker_started_) {
    platform_join_thread(&walker_);
  }
  for (int32_t i = 0; i < workers_started_; ++i) {
    platform_join_thread(&workers_[static_cast<size_t>(i)]);
  }
}

void SampleRing::FreeRing::operator()(Slot* ring) const {
  auto* const first_place =
      reinterpret_cast<JobPlace*>(reinterpret_cast<unsigned char*>(ring) + bytes -
                                  sizeof(JobPlace) * static_cast<size_t>(places));
  std::destroy_n(first_place, places);
  platform_free(ring, bytes);
}

int64_t SampleRing::memory_bytes() const {
  static_assert(sizeof(Slot) % alignof(JobPlace) == 0, "the places follow the slots aligned");
  return int64_t{slot_count_in_ring_} * static_cast<int64_t>(sizeof(Slot)) +
         int64_t{place_count_} * static_cast<int64_t>(sizeof(JobPlace));
}

int SampleRing::prepare() {
  if (sample_count_ == 0 || ring_ != nullptr) {
    return 1;  // nothing to compute, nothing to hold; or done already
  }
  const auto bytes = static_cast<size_t>(memory_bytes());
  void* const memory = platform_allocate(bytes);
  if (memory == nullptr) {
    return 0;
  }
  // Slots are plain arrays of samples; each place starts where the run does.
  auto* const slots = static_cast<Slot*>(memory);
  places_ = reinterpret_cast<JobPlace*>(slots + slot_count_in_ring_);
  for (int32_t i = 0; i < place_count_; ++i) {
    new (&places_[i]) JobPlace(walker_synthesis_);
  }
  ring_ = std::unique_ptr<Slot[], FreeRing>(slots, FreeRing{bytes, place_count_});
  return 1;
}

int SampleRing::start() {
  if (!prepare()) {
    return 0;
  }
  if (sample_count_ == 0) {
    return 1;
  }
  // The walker computes too, whenever it cannot walk on: it is the first
  // of the computing threads, and the workers the others. A short run has
  // fewer; with none, or where no walker can be started, the writer does it
  // all alone. The walker starts first, so that it has the first jobs
  // walked as the workers start.
  const auto computing = static_cast<int32_t>(std::min<int64_t>(
      computing_threads_wanted_, std::max<int64_t>(jobs_in_run_ / JOBS_PER_COMPUTING_THREAD, 1)));
  if (computing == 0) {
    return 1;
  }
  const int32_t workers = computing - 1;
  walk_lead_ = WALK_LEAD_PER_THREAD * computing;
  walker_started_ = platform_start_thread(&walker_, run_walker, this, THREAD_STACK_BYTES);
  if (!walker_started_) {
    return 1;
  }
  while (workers_started_ < workers &&
         platform_start_thread(&workers_[static_cast<size_t>(workers_started_)], run_worker, this,
                               THREAD_STACK_BYTES)) {
    ++workers_started_;
  }
  return 1;
}

int32_t SampleRing::slot_length(int64_t slot) const {
  return static_cast<int32_t>(std::min<int64_t>(SLOT_SAMPLES, sample_count_ - slot * SLOT_SAMPLES));
}

int16_t* SampleRing::samples_of_slot(int64_t slot) const {
  return ring_[static_cast<size_t>(slot % slot_count_in_ring_)].samples;
}

int64_t SampleRing::job_samples(int64_t job) const {
  return std::min(job_length(), sample_count_ - first_slot(job) * SLOT_SAMPLES);
}

// Returns once ready() holds. The sleeper counts itself and says when to
// wake it before it looks again, and the side that moves a counter looks
// at those after it (all in one total order), so one of the two always
// sees the other.
template <typename Ready>
void SampleRing::wait(Sleepers& sleepers, int64_t wake_at, Ready ready) {
  for (int i = 0; i < YIELDS_BEFORE_SLEEP; ++i) {
    if (ready()) {
      return;
    }
    std::this_thread::yield();
  }
  std::unique_lock<std::mutex> lock(sleep_mutex_);
  sleepers.wake_at.store(wake_at, std::memory_order_seq_cst);
  sleepers.count.fetch_add(1, std::memory_order_seq_cst);
  while (!ready()) {
    sleepers.woken.wait(lock);
  }
  sleepers.count.fetch_sub(1, std::memory_order_seq_cst);
}

// After a counter has moved: wakes one of the side's sleepers, or all of
// them, if any sleeps. Taking the mutex first means a sleeper is either
// still to look at the counter or already waiting.
void SampleRing::wake(Sleepers& sleepers, Wake how) {
  if (sleepers.count.load(std::memory_order_seq_cst) > 0) {
    { const std::lock_guard<std::mutex> lock(sleep_mutex_); }
    if (how == Wake::ALL) {
      sleepers.woken.notify_all();
    } else {
      sleepers.woken.notify_one();
    }
  }
}

void SampleRing::run_walker(void* ring) { static_cast<SampleRing*>(ring)->walk(); }

void SampleRing::run_worker(void* ring) { static_cast<SampleRing*>(ring)->work(); }

void SampleRing::walk() {
  for (int64_t job = 0; job < jobs_in_run_; ++job) {
    // The walker walks on while it is less than a lead ahead of the jobs
    // taken and a place is free. Else it computes the first job no one has
    // taken yet; with none to take and every place in use, it waits until
    // the writer has freed half of the places (or stopped), rather than be
    // woken for each.
    for (;;) {
      if (stopped_.load(std::memory_order_seq_cst)) {
        return;
      }
      const bool room = job - written_jobs_.load(std::memory_order_seq_cst) < place_count_;
      const int64_t free_job = taken_.load(std::memory_order_seq_cst);
      if (room && job - free_job < walk_lead_) {
        break;
      }
      if (take(free_job)) {
        compute(free_job);
        continue;
      }
      if (room) {
        break;
      }
      const int64_t enough = job - place_count_ + std::max(place_count_ / 2, 1);
      wait(walker_sleeps_, enough, [&] {
        return stopped_.load(std::memory_order_seq_cst) ||
               written_jobs_.load(std::memory_order_seq_cst) >= enough;
      });
    }
    // The place is free: the job that had it last is written.
    assert(job - written_jobs_.load(std::memory_order_seq_cst) < place_count_);
    places_[static_cast<size_t>(job % place_count_)].start = walker_synthesis_;
    walker_synthesis_.skip(job_samples(job));
    walked_.store(job + 1, std::memory_order_seq_cst);
    wake(workers_sleep_, Wake::ONE);
    // A writer that waits computes the new job if no worker is quicker.
    wake(writer_sleeps_, Wake::ONE);
  }
  // All walked: the walker computes what is left, as a worker does.
  work();
}

bool SampleRing::take(int64_t job) {
  return job < walked_.load(std::memory_order_seq_cst) &&
         taken_.compare_exchange_strong(job, job + 1, std::memory_order_seq_cst);
}

void SampleRing::work() {
  for (;;) {
    const int64_t job = taken_.load(std::memory_order_seq_cst);
    if (stopped_.load(std::memory_order_seq_cst) || job >= jobs_in_run_) {
      return;
    }
    if (take(job)) {
      compute(job);
      if (job + 1 == jobs_in_run_) {
        // The last job is taken: the sleeping workers wake, find nothing
        // left to take and end.
        wake(workers_sleep_, Wake::ALL);
      }
    } else if (job >= walked_.load(std::memory_order_seq_cst)) {
      wait(workers_sleep_, 0, [&] {
        const int64_t next = taken_.load(std::memory_order_seq_cst);
        return stopped_.load(std::memory_order_seq_cst) || next >= jobs_in_run_ ||
               next < walked_.load(std::memory_order_seq_cst);
      });
    }
  }
}

void SampleRing::compute(int64_t job) {
  // Only a walked job is computed, into a place and slots that no job still
  // to be written holds.
  assert(job < walked_.load(std::memory_order_seq_cst));
  assert(job - written_jobs_.load(std::memory_order_seq_cst) < place_count_);
  JobPlace& place = places_[static_cast<size_t>(job % place_count_)];
  SirenSynthesis synthesis = place.start;
  const int64_t end = end_slot(job);
  for (int64_t slot = first_slot(job); slot < end; ++slot) {
    synthesis.next(samples_of_slot(slot), slot_length(slot));
  }
  place.done.store(job, std::memory_order_seq_cst);
  if (writer_sleeps_.wake_at.load(std::memory_order_seq_cst) == job) {
    wake(writer_sleeps_, Wake::ONE);  // the job the writer waits for
  }
}

void SampleRing::stop() {
  stopped_.store(true, std::memory_order_seq_cst);
  wake(walker_sleeps_, Wake::ALL);
  wake(workers_sleep_, Wake::ALL);
  wake(writer_sleeps_, Wake::ALL);
}

int SampleRing::write_some(const SampleSink& sink, int64_t count) {
  const int64_t end_of_piece =
      std::min(written_ + (count + job_length() - 1) / job_length(), jobs_in_run_);
  // Only the writer stops the ring (when a write fails, and on
  // destruction), so one look before the piece is enough.
  if (stopped_.load(std::memory_order_seq_cst)) {
    return 0;  // a write has failed: nothing more is written
  }
  if (!walker_started_) {
    return write_alone(sink, end_of_piece);
  }
  while (written_ < end_of_piece) {
    const int64_t next = written_;
    if (!is_done(next)) {
      // Rather than wait, the writer computes the first job that no one
      // has taken yet (often a later one): the next may be done by then.
      const int64_t free_job = taken_.load(std::memory_order_seq_cst);
      if (writer_computes_ && take(free_job)) {
        compute(free_job);
        ++jobs_computed_by_writer_;
      } else {
        wait(writer_sleeps_, next, [&] {
          return stopped_.load(std::memory_order_seq_cst) || is_done(next) ||
                 (writer_computes_ &&
                  taken_.load(std::memory_order_seq_cst) < walked_.load(std::memory_order_seq_cst));
        });
      }
      continue;
    }
    // The next job with every computed one after it, up to the piece's end
    // and a write's worth: written in as few writes as the ring's end
    // allows.
    const int64_t most =
        std::min(end_of_piece, next + std::max<int64_t>(WRITE_SLOTS / job_slots_, 1));
    int64_t end = next + 1;
    while (end < most && is_done(end)) {
      ++end;
    }
    // The counters keep their order: what is written was taken, and what
    // was taken was walked; and only computed jobs are written.
    assert(written_ <= taken_.load(std::memory_order_seq_cst));
    assert(taken_.load(std::memory_order_seq_cst) <= walked_.load(std::memory_order_seq_cst));
    for (int64_t job = next; job < end; ++job) {
      assert(is_done(job));
    }
    if (!append_jobs(sink, next, end)) {
      stop();
      return 0;
    }
    written_ = end;
    written_jobs_.store(end, std::memory_order_seq_cst);
    if (end >= walker_sleeps_.wake_at.load(std::memory_order_seq_cst)) {
      wake(walker_sleeps_, Wake::ONE);  // room enough for the walker
    }
  }
  return 1;
}

bool SampleRing::is_done(int64_t job) const {
  return places_[static_cast<size_t>(job % place_count_)].done.load(std::memory_order_seq_cst) ==
         job;
}

bool SampleRing::append_jobs(const SampleSink& sink, int64_t first, int64_t end) const {
  // One append for each stretch of slots up to the ring's end.
  const int64_t last_end = end_slot(end - 1);
  for (int64_t slot = first_slot(first); slot < last_end;) {
    const int64_t ring_end = (slot / slot_count_in_ring_ + 1) * slot_count_in_ring_;
    const int64_t stretch_end = std::min(last_end, ring_end);
    const int64_t samples =
        (stretch_end - 1 - slot) * int64_t{SLOT_SAMPLES} + slot_length(stretch_end - 1);
    if (!sink.append(sink.context, samples_of_slot(slot), samples)) {
      return false;
    }
    slot = stretch_end;
  }
  return true;
}

int SampleRing::write_alone(const SampleSink& sink, int64_t end) {
  // Up to a write's worth of slots at the ring's start, computed and then
  // written at once while they are still in the caches.
  const int64_t write_slots = std::min<int64_t>(WRITE_SLOTS, slot_count_in_ring_);
  for (; written_ < end; ++written_) {
    const int64_t job_end = end_slot(written_);
    for (int64_t slot = first_slot(written_); slot < job_end;) {
      const int64_t stretch_end = std::min(job_end, slot + write_slots);
      int64_t samples = 0;
      for (int64_t s = slot; s < stretch_end; ++s) {
        walker_synthesis_.next(samples_of_slot(s - slot), slot_length(s));
        samples += slot_length(s);
      }
      if (!sink.append(sink.context, samples_of_slot(0), samples)) {
        stop();
        return 0;
      }
      slot = stretch_end;
    }
  }
  return 1;
}
