// Loaded into the program by a program test (LD_PRELOAD), to force a fault
// of the program's own in the middle of a run, where no signal comes from
// outside: SIREN_TEST_CRASH says which and where.
//   writer-fault, writer-overflow: in the writing thread, once it has
//     written 8 MiB of samples (a write of sirene.wav's samples, plain or
//     gathered);
//   helper-fault, helper-overflow: in a helper thread, once helpers have
//     computed a few million samples (the sine of SIREN_SIMD=off).
// A fault writes through a null pointer; an overflow recurses until the
// thread's stack runs out.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

enum class Crash { NONE, WRITER_FAULT, WRITER_OVERFLOW, HELPER_FAULT, HELPER_OVERFLOW };

Crash crash_asked() {
  const char* const asked = std::getenv("SIREN_TEST_CRASH");
  if (asked == nullptr) {
    return Crash::NONE;
  }
  if (std::strcmp(asked, "writer-fault") == 0) {
    return Crash::WRITER_FAULT;
  }
  if (std::strcmp(asked, "writer-overflow") == 0) {
    return Crash::WRITER_OVERFLOW;
  }
  if (std::strcmp(asked, "helper-fault") == 0) {
    return Crash::HELPER_FAULT;
  }
  if (std::strcmp(asked, "helper-overflow") == 0) {
    return Crash::HELPER_OVERFLOW;
  }
  return Crash::NONE;
}

const Crash crash = crash_asked();

// Read through a volatile, so that the compiler can neither see the null
// pointer nor the end of the recursion.
int* volatile nowhere = nullptr;
volatile int deepest = -1;

[[gnu::noinline]] int overflow(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth == deepest) {
    return frame[0];
  }
  return overflow(depth + 1) + frame[0];
}

void fail(bool overflowing) {
  if (overflowing) {
    overflow(0);
  }
  *nowhere = 1;
}

// Asked once a thread: the sine is called for every sample, and a system
// call each time would make the run many times slower.
bool on_main_thread() {
  thread_local const bool main_thread = syscall(SYS_gettid) == getpid();
  return main_thread;
}

std::atomic<uint64_t> sample_bytes_written{0};
std::atomic<uint64_t> helper_sines{0};

constexpr uint64_t WRITTEN_BEFORE_CRASH = uint64_t{8} << 20;
constexpr uint64_t SINES_BEFORE_CRASH = 4000000;

// The samples go in large pieces, plain or gathered; messages and the
// header are small.
void count_written(size_t size) {
  if ((crash == Crash::WRITER_FAULT || crash == Crash::WRITER_OVERFLOW) && size >= 4096 &&
      sample_bytes_written.fetch_add(size) >= WRITTEN_BEFORE_CRASH) {
    fail(crash == Crash::WRITER_OVERFLOW);
  }
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  using WriteFunction = ssize_t (*)(int, const void*, size_t);
  static const auto real_write = reinterpret_cast<WriteFunction>(dlsym(RTLD_NEXT, "write"));
  count_written(size);
  return real_write(fd, data, size);
}

extern "C" ssize_t writev(int fd, const struct iovec* parts, int count) {
  using WritevFunction = ssize_t (*)(int, const struct iovec*, int);
  static const auto real_writev = reinterpret_cast<WritevFunction>(dlsym(RTLD_NEXT, "writev"));
  size_t size = 0;
  for (int i = 0; i < count; ++i) {
    size += parts[i].iov_len;
  }
  count_written(size);
  return real_writev(fd, parts, count);
}

extern "C" double sin(double x) {
  using SineFunction = double (*)(double);
  static const auto real_sin = reinterpret_cast<SineFunction>(dlsym(RTLD_NEXT, "sin"));
  if ((crash == Crash::HELPER_FAULT || crash == Crash::HELPER_OVERFLOW) && !on_main_thread() &&
      helper_sines.fetch_add(1, std::memory_order_relaxed) == SINES_BEFORE_CRASH) {
    fail(crash == Crash::HELPER_OVERFLOW);
  }
  return real_sin(x);
}
