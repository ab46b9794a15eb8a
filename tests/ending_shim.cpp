// Loaded into the program by the endings tests (LD_PRELOAD), to make a rare
// moment of a run happen every time: SIREN_TEST_SHIM says which. Each acts
// on the calls the program makes on sirene.wav only.
//   fail-truncate: the create's truncation fails (EIO);
//   fault-in-truncate: the program faults in the create's truncation,
//     while its file layer holds the other signals off;
//   fail-keeper: the second descriptor that keeps the file's claim cannot
//     be made (EMFILE);
//   no-space: reserving the file's space finds no room (ENOSPC), as on a
//     full disk, and any write of it fails too;
//   signal-in-handler: as the ending handler removes the file, a second
//     ending signal (SIGINT) is raised on the handler's own thread;
//   ending-on-another-thread: as the ending handler empties the file, an
//     ending signal (SIGUSR1) is sent to another thread of the program,
//     and the handler goes on only a while later;
//   ending-during-a-write: once 8 MiB of samples are written, just before a
//     write of them, SIGUSR1 is sent to another thread of the program and
//     the write is held a while; the handler, once it has removed the file,
//     takes a while longer to end the process.
// The other thread is one that computes with the sine (SIREN_SIMD=off).
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

enum class Shim {
  NONE,
  FAIL_TRUNCATE,
  FAULT_IN_TRUNCATE,
  FAIL_KEEPER,
  NO_SPACE,
  SIGNAL_IN_HANDLER,
  OTHER_THREAD,
  DURING_A_WRITE
};

Shim shim_asked() {
  const char* const asked = std::getenv("SIREN_TEST_SHIM");
  if (asked == nullptr) {
    return Shim::NONE;
  }
  const struct {
    const char* name;
    Shim shim;
  } names[] = {{"fail-truncate", Shim::FAIL_TRUNCATE},
               {"fault-in-truncate", Shim::FAULT_IN_TRUNCATE},
               {"fail-keeper", Shim::FAIL_KEEPER},
               {"no-space", Shim::NO_SPACE},
               {"signal-in-handler", Shim::SIGNAL_IN_HANDLER},
               {"ending-on-another-thread", Shim::OTHER_THREAD},
               {"ending-during-a-write", Shim::DURING_A_WRITE}};
  for (const auto& name : names) {
    if (std::strcmp(asked, name.name) == 0) {
      return name.shim;
    }
  }
  return Shim::NONE;
}

const Shim shim = shim_asked();

// Read through a volatile, so that the compiler cannot see the null pointer.
int* volatile nowhere = nullptr;

bool names_output_file(const char* path) {
  const char* const slash = std::strrchr(path, '/');
  return std::strcmp(slash != nullptr ? slash + 1 : path, "sirene.wav") == 0;
}

bool is_output_file(int fd) {
  char link[64];
  char target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, target, sizeof target - 1);
  if (length <= 0) {
    return false;
  }
  target[length] = '\0';
  return names_output_file(target);
}

template <typename Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

int this_thread() {
  thread_local const int id = static_cast<int>(syscall(SYS_gettid));
  return id;
}

// Threads that compute with the sine, other than the main one (any of
// them may write, too).
constexpr int MAX_THREADS_KEPT = 16;
std::atomic<int> computing_threads[MAX_THREADS_KEPT];
std::atomic<int> computing_threads_kept{0};

// One of those other than this one, or the main thread.
int another_thread() {
  const int kept = std::min(computing_threads_kept.load(), MAX_THREADS_KEPT);
  for (int i = 0; i < kept; ++i) {
    if (computing_threads[i].load() != this_thread()) {
      return computing_threads[i].load();
    }
  }
  return getpid();
}

void pause_for(int milliseconds) {
  const timespec while_{0, milliseconds * 1000L * 1000L};
  nanosleep(&while_, nullptr);
}

void pause_a_while() { pause_for(300); }

std::atomic<uint64_t> sample_bytes_written{0};
std::atomic<bool> ending_sent{false};

// Before a write of the samples: once 8 MiB are written, the ending is sent
// to another thread and this write waits a while.
void before_a_write(int fd, size_t size) {
  if (shim == Shim::NO_SPACE && is_output_file(fd)) {
    std::abort();  // a write after a refused reservation: the run went on
  }
  if (shim != Shim::DURING_A_WRITE || size < 4096 || !is_output_file(fd) ||
      sample_bytes_written.fetch_add(size) < (uint64_t{8} << 20) || ending_sent.exchange(true)) {
    return;
  }
  syscall(SYS_tgkill, getpid(), another_thread(), SIGUSR1);
  pause_for(300);
}

}  // namespace

extern "C" int ftruncate64(int fd, off64_t length) {
  static const auto real_ftruncate = real<int (*)(int, off64_t)>("ftruncate64");
  if (shim == Shim::NONE || !is_output_file(fd)) {
    return real_ftruncate(fd, length);
  }
  struct stat info {};
  const bool holds_samples = fstat(fd, &info) == 0 && info.st_size > 0;
  // Only the first, the create's: the take-back's own that may follow goes
  // through.
  static bool truncated_before = false;
  const bool first = !truncated_before;
  truncated_before = true;
  if (shim == Shim::FAIL_TRUNCATE && first) {
    errno = EIO;
    return -1;
  }
  if (shim == Shim::FAULT_IN_TRUNCATE && first) {
    *nowhere = 1;
  }
  if (shim == Shim::OTHER_THREAD && holds_samples) {
    syscall(SYS_tgkill, getpid(), another_thread(), SIGUSR1);
    pause_a_while();
  }
  return real_ftruncate(fd, length);
}

extern "C" int unlink(const char* path) {
  static const auto real_unlink = real<int (*)(const char*)>("unlink");
  if (shim == Shim::SIGNAL_IN_HANDLER && names_output_file(path)) {
    raise(SIGINT);
  }
  const int unlinked = real_unlink(path);
  if (shim == Shim::DURING_A_WRITE && names_output_file(path)) {
    pause_for(600);  // time for a write that did not wait to land
  }
  return unlinked;
}

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  static const auto real_write = real<ssize_t (*)(int, const void*, size_t)>("write");
  before_a_write(fd, size);
  return real_write(fd, data, size);
}

extern "C" ssize_t writev(int fd, const struct iovec* parts, int count) {
  static const auto real_writev = real<ssize_t (*)(int, const struct iovec*, int)>("writev");
  size_t size = 0;
  for (int i = 0; i < count; ++i) {
    size += parts[i].iov_len;
  }
  before_a_write(fd, size);
  return real_writev(fd, parts, count);
}

extern "C" int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
  static const auto real_fallocate = real<int (*)(int, int, off64_t, off64_t)>("fallocate64");
  if (shim == Shim::NO_SPACE && is_output_file(fd)) {
    errno = ENOSPC;
    return -1;
  }
  return real_fallocate(fd, mode, offset, length);
}

extern "C" int fcntl64(int fd, int command, ...) {
  static const auto real_fcntl = real<int (*)(int, int, ...)>("fcntl64");
  va_list arguments;
  va_start(arguments, command);
  void* const argument = va_arg(arguments, void*);
  va_end(arguments);
  if (shim == Shim::FAIL_KEEPER && command == F_DUPFD_CLOEXEC && is_output_file(fd)) {
    errno = EMFILE;
    return -1;
  }
  return real_fcntl(fd, command, argument);
}

extern "C" double sin(double x) {
  static const auto real_sin = real<double (*)(double)>("sin");
  // Each thread looks once: the main thread is not kept.
  thread_local bool looked = false;
  if (!looked) {
    looked = true;
    if ((shim == Shim::OTHER_THREAD || shim == Shim::DURING_A_WRITE) && this_thread() != getpid()) {
      const int place = computing_threads_kept.fetch_add(1);
      if (place < MAX_THREADS_KEPT) {
        computing_threads[place].store(this_thread());
      }
    }
  }
  return real_sin(x);
}
