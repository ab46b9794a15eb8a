// Helper threads straight from the operating system (POSIX threads or
// Win32), with a stack of a size we choose. Unlike std::thread, nothing is
// allocated for the thread's start and freed in the thread, so a helper
// that never allocates never makes the C allocator set anything up for it
// (glibc gives each thread that first allocates or frees an arena of its
// own, reserved and trimmed just while the writer is busy).
#pragma once

#include <cstddef>
#include <cstdint>

struct PlatformThread {
  uintptr_t handle;  // the system's identifier of the thread
  void (*run)(void*);
  void* context;
};

// Runs run(context) on a new thread whose stack has stack_bytes. The thread
// takes no signals but the faults it raises itself (and a fault signal
// sent from outside may reach it): the others are left to the thread that
// handles them. The
// PlatformThread must stay where it is until platform_join_thread returns.
// Returns 1 on success, 0 when the system cannot start a thread.
int platform_start_thread(PlatformThread* thread, void (*run)(void*), void* context,
                          size_t stack_bytes);

// Waits until a started thread has finished, and releases it.
void platform_join_thread(PlatformThread* thread);

// The processors this process may run on: those its affinity mask allows
// (so taskset and a container's CPU set are followed), and no more than a
// CPU quota of its control group allows, rounded up. At least 1.
int platform_processor_count();
