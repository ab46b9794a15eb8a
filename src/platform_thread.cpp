// Threads over POSIX or Win32, chosen at compile time.
#include "platform_thread.hpp"

#include "platform_endings.hpp"

#if defined(_WIN32)

#include <windows.h>

namespace {

DWORD WINAPI start(LPVOID argument) {
  auto* thread = static_cast<PlatformThread*>(argument);
  platform_run_with_fault_stack(thread->run, thread->context);
  return 0;
}

}  // namespace

int platform_start_thread(PlatformThread* thread, void (*run)(void*), void* context,
                          size_t stack_bytes) {
  thread->run = run;
  thread->context = context;
  const HANDLE handle =
      CreateThread(nullptr, stack_bytes, start, thread, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == nullptr) {
    return 0;
  }
  thread->handle = reinterpret_cast<uintptr_t>(handle);
  return 1;
}

void platform_join_thread(PlatformThread* thread) {
  const auto handle = reinterpret_cast<HANDLE>(thread->handle);
  WaitForSingleObject(handle, INFINITE);
  CloseHandle(handle);
}

#else

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <initializer_list>

namespace {

static_assert(sizeof(pthread_t) <= sizeof(uintptr_t), "a thread's identifier must fit its handle");

void* start(void* argument) {
  auto* thread = static_cast<PlatformThread*>(argument);
  platform_run_with_fault_stack(thread->run, thread->context);
  return nullptr;
}

}  // namespace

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
  // The new thread inherits this thread's signal mask: with every signal
  // sent to the process held, such signals always reach the threads that
  // were not started here, and their handlers run there. Those a fault
  // raises in the thread itself stay as they are.
  sigset_t all_signals;
  sigset_t saved;
  sigfillset(&all_signals);
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) {
    sigdelset(&all_signals, fault);
  }
  pthread_sigmask(SIG_BLOCK, &all_signals, &saved);
  const int started = pthread_create(&id, &attributes, start, thread);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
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

#endif
