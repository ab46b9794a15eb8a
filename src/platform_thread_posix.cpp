// Threads over POSIX threads (see platform_thread.hpp).
#include "platform_thread.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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

// The processors a CPU quota of the process's control group gives it,
// rounded up, or 0 where none is set (or this is not Linux). Version 2
// says "QUOTA PERIOD" in cpu.max ("max" for none); version 1 has
// cpu.cfs_quota_us (-1 for none) and cpu.cfs_period_us, under the cpu
// controller's hierarchy.
int quota_processors() {
#if defined(__linux__)
  // Lines "ID:CONTROLLERS:PATH"; version 2's has no controllers. The
  // buffers are static, not on the stack, which may be small: this runs
  // once, under the guard of the caller's static.
  static char groups[4096];
  if (!read_small_file("/proc/self/cgroup", groups, sizeof groups)) {
    return 0;
  }
  static char unified[1024];
  static char cpu_group[1024];
  char* rest = nullptr;
  for (char* line = strtok_r(groups, "\n", &rest); line != nullptr;
       line = strtok_r(nullptr, "\n", &rest)) {
    char* const controllers = std::strchr(line, ':');
    char* const path = controllers == nullptr ? nullptr : std::strchr(controllers + 1, ':');
    if (path == nullptr) {
      continue;
    }
    *path = '\0';
    static char listed[512];
    std::snprintf(listed, sizeof listed, ",%s,", controllers + 1);
    if (controllers[1] == '\0') {
      std::snprintf(unified, sizeof unified, "%s", path + 1);
    } else if (std::strstr(listed, ",cpu,") != nullptr) {
      std::snprintf(cpu_group, sizeof cpu_group, "%s", path + 1);
    }
  }
  long long quota = -1;
  long long period = 0;
  static char file[1200];
  char text[64];
  std::snprintf(file, sizeof file, "/sys/fs/cgroup%s/cpu.max", unified);
  if (read_small_file(file, text, sizeof text)) {
    if (std::sscanf(text, "%lld %lld", &quota, &period) != 2) {
      quota = -1;  // "max": no quota
    }
  } else {
    std::snprintf(file, sizeof file, "/sys/fs/cgroup/cpu%s/cpu.cfs_quota_us", cpu_group);
    const bool has_quota =
        read_small_file(file, text, sizeof text) && std::sscanf(text, "%lld", &quota) == 1;
    std::snprintf(file, sizeof file, "/sys/fs/cgroup/cpu%s/cpu.cfs_period_us", cpu_group);
    if (!has_quota || !read_small_file(file, text, sizeof text) ||
        std::sscanf(text, "%lld", &period) != 1) {
      quota = -1;
    }
  }
  if (quota <= 0 || period <= 0) {
    return 0;
  }
  return static_cast<int>((quota + period - 1) / period);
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
  static const int quota = quota_processors();
  if (quota > 0 && quota < count) {
    count = quota;
  }
  return count > 0 ? count : 1;
}
