// Synthesis and output side by side. Writing the file costs the system about
// as much time as computing the samples, so overlapping them on two threads
// hides most of the synthesis. The renderer publishes how many samples are
// finished; the writer writes up to there and waits for more.
#include "render_and_save.hpp"

#if SIREN_FAST_SYNTHESIS
#include <atomic>
#include <system_error>
#include <thread>

#include "siren_fast.hpp"
#endif

#if SIREN_FAST_SYNTHESIS
namespace {

struct SharedProgress {
  std::atomic<int32_t> finished{0};
  std::atomic<bool> stop{false};  // set when the file failed: no one needs more samples
};

bool publish(void* context, int32_t finished) {
  auto* shared = static_cast<SharedProgress*>(context);
  // Release: the samples below `finished` are visible to the writer that
  // reads the count with acquire.
  shared->finished.store(finished, std::memory_order_release);
  shared->finished.notify_one();
  return !shared->stop.load(std::memory_order_relaxed);
}

int32_t wait_beyond(void* context, int32_t written) {
  auto* shared = static_cast<SharedProgress*>(context);
  int32_t finished = shared->finished.load(std::memory_order_acquire);
  while (finished <= written) {
    shared->finished.wait(finished, std::memory_order_acquire);
    finished = shared->finished.load(std::memory_order_acquire);
  }
  return finished;
}

// Computes the samples on a second thread while this one writes them.
// Returns false, having done nothing, when no second thread can be had.
bool save_while_rendering(const SirenSettings& settings, SampleBuffer& buffer, const char* path,
                          WaveFileError* error, int* saved) {
  SharedProgress shared;
  const RenderProgress progress{publish, &shared};
  std::thread renderer;
  try {
    renderer = std::thread([&] { render_siren_fast(settings, buffer, nullptr, &progress); });
  } catch (const std::system_error&) {
    return false;
  }
  *saved = save_wave_file_as_ready(path, buffer.samples, buffer.sample_count,
                                   SamplesReady{wait_beyond, &shared}, error);
  shared.stop.store(true, std::memory_order_relaxed);
  renderer.join();
  return true;
}

}  // namespace
#endif

int render_and_save_siren(const SirenSettings& settings, SampleBuffer& buffer, const char* path,
                          WaveFileError* error) {
#if SIREN_FAST_SYNTHESIS
  int saved = 0;
  if (buffer.sample_count > 0 && save_while_rendering(settings, buffer, path, error, &saved)) {
    return saved;
  }
#endif
  // One thread: compute everything first, then write.
  if (buffer.sample_count > 0) {
    render_siren(settings, buffer);
  }
  return save_wave_file(path, buffer.samples, buffer.sample_count, error);
}
