// Helper threads straight from the operating system (POSIX threads or
// Win32), with a stack of a size we choose. Unlike std::thread, nothing is
// allocated for the thread's start and freed in the thread, so a helper
// that never allocates never makes the C allocator set anything up for it
// (glibc gives each thread that first allocates or frees an arena of its
// own, reserved and trimmed just while the writer is busy).
#pragma once

#include <cstddef>
#include <cstdint>

// The stack a thread's signal handlers run on where its own has run out (a
// fault's handler after a stack overflow): a few pages for the kernel's
// signal frame (with the vector registers) and the handler's few calls.
inline constexpr size_t FAULT_STACK_BYTES = size_t{32} << 10;

// Gives the calling thread that stack for its handlers (POSIX's
// sigaltstack; Windows has no signal handlers, and nothing is done).
// Returns whether it took. The threads platform_start_thread starts have
// one; the main thread's is for whoever installs the handlers to give.
bool platform_use_fault_stack(void* stack, size_t bytes);

struct PlatformThread {
  uintptr_t handle;  // the system's identifier of the thread
  void (*run)(void*);
  void* context;
};

// Runs run(context) on a new thread whose stack has stack_bytes, with a
// fault stack (above; POSIX only) at its top, which an overflow at its
// bottom does not reach. The thread takes signals as the thread that starts
// it does (its mask is inherited), so that its handlers run for a signal
// sent to it alone. The PlatformThread must stay where it is until
// platform_join_thread returns. Returns 1 on success, 0 when the
// system cannot start a thread.
int platform_start_thread(PlatformThread* thread, void (*run)(void*), void* context,
                          size_t stack_bytes);

// Waits until a started thread has finished, and releases it.
void platform_join_thread(PlatformThread* thread);

// The processors this process may run on: those its affinity mask allows
// (so taskset and a container's CPU set are followed), and no more than the
// tightest CPU quota on its control-group path allows, rounded up: its own
// group's or that of any group above it up to the top it can see (a
// systemd slice, a container runtime's parent group), in either version of
// Linux's control groups. At least 1.
int platform_processor_count();
