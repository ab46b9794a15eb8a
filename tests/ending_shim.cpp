// Loaded into the program by the endings tests (LD_PRELOAD), to make a rare
// moment of a run happen every time: SIREN_TEST_SHIM says which. Each acts
// on the calls the program makes on sirene.wav only.
//   fail-truncate: the create's truncation fails (EIO);
//   fault-in-truncate: the program faults in the create's truncation,
//     while its file layer holds the other signals off;
//   fail-keeper: the second descriptor that keeps the file's claim cannot
//     be made (EMFILE);
//   signal-in-handler: as the ending handler removes the file, a second
//     ending signal (SIGINT) is raised on the handler's own thread;
//   ending-on-another-thread: as the ending handler empties the file, an
//     ending signal (SIGUSR1) is sent to another thread of the program,
//     and the handler goes on only a while later.
// The thread for the last is one that computes with the sine (SIREN_SIMD=off).
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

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
  SIGNAL_IN_HANDLER,
  OTHER_THREAD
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
               {"signal-in-handler", Shim::SIGNAL_IN_HANDLER},
               {"ending-on-another-thread", Shim::OTHER_THREAD}};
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

int this_thread() { return static_cast<int>(syscall(SYS_gettid)); }

// A thread that computes with the sine, other than the main one.
std::atomic<int> computing_thread{0};

void pause_a_while() {
  const timespec while_{0, 300 * 1000 * 1000};
  nanosleep(&while_, nullptr);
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
    const int other = computing_thread.load() != this_thread() ? computing_thread.load() : getpid();
    syscall(SYS_tgkill, getpid(), other, SIGUSR1);
    pause_a_while();
  }
  return real_ftruncate(fd, length);
}

extern "C" int unlink(const char* path) {
  static const auto real_unlink = real<int (*)(const char*)>("unlink");
  if (shim == Shim::SIGNAL_IN_HANDLER && names_output_file(path)) {
    raise(SIGINT);
  }
  return real_unlink(path);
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
  if (shim == Shim::OTHER_THREAD && computing_thread.load(std::memory_order_relaxed) == 0 &&
      this_thread() != getpid()) {
    computing_thread.store(this_thread());
  }
  return real_sin(x);
}
