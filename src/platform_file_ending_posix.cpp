// The POSIX file layer's steps and take-back record, shared with the ending
// handlers (see platform_file_ending_posix.hpp).
#include "platform_file_ending_posix.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "platform_file_removal_posix.hpp"
#include "platform_signals.hpp"

namespace {

// The file that an ending must take back, if any (one at a time): the
// descriptor, the name to remove it by (empty where there is none) and the
// file's identity lie in fixed places, written before the flag is set and
// left alone while it is (but the descriptor, which the finish moves to the
// keeper, atomically). Kept here rather than in the PlatformFile, so that
// finding the name allocates nothing.
std::atomic<int> descriptor_to_take_back{-1};
char path_to_take_back[PATH_MAX];
dev_t device_to_take_back;
ino_t inode_to_take_back;
std::atomic<bool> take_back_armed{false};

// Once an ending has begun, no write of the run may reach the file: the
// ending handler, on another thread, waits for a step under way to end
// before it takes the file back, while a step that would begin after the
// ending holds its thread until the process ends. A handler that
// interrupts the step on its own thread does not wait for it: that step
// goes no further.
std::atomic<bool> ending_begun{false};
std::atomic<bool> step_under_way{false};
thread_local std::atomic<bool> this_thread_steps{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the ending handler reads the marks");

// The process is ending on another thread, which takes the file back and
// ends it: this thread waits for that, doing nothing more.
[[noreturn]] void hold_until_the_process_ends() {
  for (;;) {
    pause();
  }
}

// Best effort, where the caller can do nothing more about a failure: what
// cannot be emptied is still removed where it can be (async-signal-safe).
bool empty_file(int fd) { return ftruncate(fd, 0) == 0; }

}  // namespace

void begin_step() {
  this_thread_steps.store(true);
  step_under_way.store(true);
  if (ending_begun.load()) {
    step_under_way.store(false);
    hold_until_the_process_ends();
  }
}

void end_step() {
  step_under_way.store(false);
  this_thread_steps.store(false);
}

void HeldStep::hold() {
  if (held_) {
    return;
  }
  sigset_t all;
  sigfillset(&all);
  for (const int fault : FAULT_SIGNALS) {
    sigdelset(&all, fault);
  }
  pthread_sigmask(SIG_BLOCK, &all, &saved_);
  held_ = true;
  begin_step();
}

void HeldStep::let_go() {
  if (!held_) {
    return;
  }
  end_step();
  held_ = false;
  pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

void arm_take_back(const PlatformFile& file, const char* path) {
  device_to_take_back = static_cast<dev_t>(file.device);
  inode_to_take_back = static_cast<ino_t>(file.inode);
  find_removal_name(path, device_to_take_back, inode_to_take_back, path_to_take_back);
  descriptor_to_take_back.store(static_cast<int>(file.handle));
  take_back_armed.store(true);
}

void take_back_through(int fd) { descriptor_to_take_back.store(fd); }

void disarm_take_back() { take_back_armed.store(false); }

void take_back(int fd, dev_t device, ino_t inode) {
  const char* const path = path_to_take_back;
  const bool named = path[0] != '\0' && names_file(path, device, inode);
  if (fd >= 0) {
    empty_file(fd);
  } else if (named) {
    const int by_name = open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (by_name >= 0) {
      empty_file(by_name);
      close(by_name);
    }
  }
  if (named) {
    unlink(path);
  }
}

void platform_stop_file_on_ending() {
  ending_begun.store(true);
  if (this_thread_steps.load()) {
    step_under_way.store(false);  // interrupted by the handler for good
  }
}

void platform_take_back_on_ending() {
  platform_stop_file_on_ending();
  // A step under way on another thread ends first.
  while (step_under_way.load()) {
  }
  if (take_back_armed.load()) {
    take_back(descriptor_to_take_back.load(), device_to_take_back, inode_to_take_back);
  }
}
