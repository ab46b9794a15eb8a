// Synthesis and output side by side. Writing the file costs the system about
// as much time as computing the samples, so the samples are computed by two
// renderer threads, each on its own part, while the main thread writes.
// Each renderer publishes how far its part is finished; the writer writes up
// to there and waits for more.
#include "render_and_save.hpp"

#if SIREN_FAST_SYNTHESIS
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "siren_fast.hpp"
#endif

#if SIREN_FAST_SYNTHESIS
namespace {

// The samples are split between two renderers. The second must first sum
// the phase steps of everything before its part, which costs about a quarter
// of rendering them, so it gets the smaller share.
constexpr int32_t FIRST_PART_PERCENT = 59;
// Below this many samples a second renderer is not worth starting.
constexpr int32_t MIN_SPLIT_SAMPLES = 1 << 17;

// One renderer's share of the samples and how far it has got.
struct Part {
  int32_t begin = 0;
  int32_t end = 0;
  std::atomic<int32_t> finished{0};  // all of [begin, finished) is done
};

// The writer sleeps on a condition variable rather than std::atomic::wait:
// without a futex underneath (as on Windows), GCC 12's atomic wait can miss
// a notification and sleep for ever.
struct SharedProgress {
  Part parts[2];
  int part_count = 1;
  std::atomic<bool> stop{false};  // set when the file failed: no one needs more samples
  std::mutex mutex;
  std::condition_variable progressed;
};

struct PartProgress {
  SharedProgress* shared;
  Part* part;
};

bool publish(void* context, int32_t finished) {
  const auto* progress = static_cast<PartProgress*>(context);
  SharedProgress* shared = progress->shared;
  {
    // Stored under the mutex so that a writer between its check and its
    // sleep cannot miss it; release makes the samples below `finished`
    // visible to the writer that reads the count with acquire.
    const std::lock_guard<std::mutex> lock(shared->mutex);
    progress->part->finished.store(finished, std::memory_order_release);
  }
  shared->progressed.notify_all();
  return !shared->stop.load(std::memory_order_relaxed);
}

int32_t wait_beyond(void* context, int32_t written) {
  auto* shared = static_cast<SharedProgress*>(context);
  Part* part = &shared->parts[0];
  while (written >= part->end) {
    ++part;  // the writer goes through the parts in order
  }
  int32_t finished = part->finished.load(std::memory_order_acquire);
  if (finished <= written) {
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->progressed.wait(lock, [&] {
      finished = part->finished.load(std::memory_order_acquire);
      return finished > written;
    });
  }
  return finished;
}

void render_part(const SirenSettings& settings, SampleBuffer& buffer, PartProgress* progress) {
  const RenderProgress report{publish, progress};
  render_siren_fast_range(settings, buffer, progress->part->begin, progress->part->end, nullptr,
                          &report);
}

// Computes the samples on other threads while this one writes them; a part
// whose thread cannot be started is computed here first.
int save_while_rendering(const SirenSettings& settings, SampleBuffer& buffer, const char* path,
                         WaveFileError* error) {
  SharedProgress shared;
  const int32_t count = buffer.sample_count;
  const int32_t split = count >= MIN_SPLIT_SAMPLES
                            ? static_cast<int32_t>(int64_t{count} * FIRST_PART_PERCENT / 100)
                            : count;
  shared.parts[0].end = split;
  shared.parts[1].begin = split;
  shared.parts[1].end = count;
  shared.parts[1].finished.store(split, std::memory_order_relaxed);
  shared.part_count = split < count ? 2 : 1;

  PartProgress progress[2] = {{&shared, &shared.parts[0]}, {&shared, &shared.parts[1]}};
  std::thread renderers[2];
  for (int i = 0; i < shared.part_count; ++i) {
    try {
      renderers[i] = std::thread(render_part, std::cref(settings), std::ref(buffer), &progress[i]);
    } catch (const std::system_error&) {
      render_part(settings, buffer, &progress[i]);
    }
  }
  const int saved = save_wave_file_as_ready(path, buffer.samples, count,
                                            SamplesReady{wait_beyond, &shared}, error);
  shared.stop.store(true, std::memory_order_relaxed);
  for (std::thread& renderer : renderers) {
    if (renderer.joinable()) {
      renderer.join();
    }
  }
  return saved;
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
