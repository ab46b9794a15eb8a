// Threads over POSIX threads (see platform_thread.hpp).
#include "platform_thread.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cgroup_quota.hpp"

namespace {

static_assert(sizeof(pthread_t) <= sizeof(uintptr_t), "a thread's identifier must fit its handle");

void* start(void* argument) {
  auto* thread = static_cast<PlatformThread*>(argument);
  // At the top of the thread's own stack, which an overflow at its bottom
  // does not reach; given up again before the frame goes.
  alignas(64) unsigned char fault_stack[FAULT_STACK_BYTES];
  const bool installed = platform_use_fault_stack(fault_stack, sizeof fault_stack);
  thread->run(thread->context);
  if (installed) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  }
  return nullptr;
}

}  // namespace

bool platform_use_fault_stack(void* stack, size_t bytes) {
  stack_t alternate{};
  alternate.ss_sp = stack;
  alternate.ss_size = bytes;
  alternate.ss_flags = 0;
  return sigaltstack(&alternate, nullptr) == 0;
}

int platform_start_thread(PlatformThread* thread, void (*run)(void*), void* context,
                          size_t stack_bytes) {
  thread->run = run;
  thread->context = context;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    return 0;
  }
  pthread_t id{};
  // A size the system refuses (below its minimum) leaves its default.
  pthread_attr_setstacksize(&attributes, stack_bytes);
  // The new thread takes the signals as the thread that starts it does, so
  // that a signal sent to it alone (by a debugger or a supervisor) ends the
  // run as one sent to the process does.
  const int started = pthread_create(&id, &attributes, start, thread);
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    return 0;
  }
  thread->handle = 0;
  std::memcpy(&thread->handle, &id, sizeof id);
  return 1;
}

void platform_join_thread(PlatformThread* thread) {
  pthread_t id{};
  std::memcpy(&id, &thread->handle, sizeof id);
  pthread_join(id, nullptr);
}

namespace {

// Reads a small file (at most capacity - 1 bytes of it) into text, null
// terminated; false where it cannot be read. Plain reads into the caller's
// buffer: nothing is allocated, so a run short of memory still gets its
// answer.
bool read_small_file(const char* path, char* text, size_t capacity) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  size_t length = 0;
  while (length + 1 < capacity) {
    const ssize_t n = read(fd, text + length, capacity - 1 - length);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    length += static_cast<size_t>(n);
  }
  close(fd);
  text[length] = '\0';
  return length > 0;
}

// The processors the tightest CPU quota on the process's control-group
// path allows (cgroup_quota.hpp), or 0 where none is set (or this is not
// Linux).
int64_t quota_processors() {
#if defined(__linux__)
  // The buffers are static, not on the stack, which may be small: this runs
  // once, under the guard of the caller's static. A mountinfo longer than
  // its buffer loses its last lines; the cgroup mounts, made at boot, come
  // early.
  static char groups[8192];
  static char mounts[65536];
  static char path[CGROUP_PATH_BYTES];
  if (!read_small_file("/proc/self/cgroup", groups, sizeof groups) ||
      !read_small_file("/proc/self/mountinfo", mounts, sizeof mounts)) {
    return 0;
  }
  const CgroupFiles files{[](void*, const char* file, char* text, size_t capacity) {
                            return read_small_file(file, text, capacity);
                          },
                          nullptr};
  return cgroup_quota_processors(groups, mounts, files, path);
#else
  return 0;
#endif
}

}  // namespace

int platform_processor_count() {
  int count = 0;
#if defined(__linux__)
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    count = CPU_COUNT(&allowed);
  }
#endif
  if (count <= 0) {
    count = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  }
  // The quota is read once: it is the control group's, set from outside.
  static const int64_t quota = quota_processors();
  if (quota > 0 && quota < count) {
    count = static_cast<int>(quota);
  }
  return count > 0 ? count : 1;
}
