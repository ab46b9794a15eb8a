// Threads over Win32 (see platform_thread.hpp).
#include "platform_thread.hpp"

#include <windows.h>

namespace {

DWORD WINAPI start(LPVOID argument) {
  auto* thread = static_cast<PlatformThread*>(argument);
  // Kept back at the end of the thread's stack for the unhandled-exception
  // filter (platform_endings) after a stack overflow.
  ULONG guarantee = FAULT_STACK_BYTES;
  // The guarantee applies to the calling thread, so it is set here, on the new thread, before run
  // can use up the stack.
  SetThreadStackGuarantee(&guarantee);
  thread->run(thread->context);
  return 0;
}

}  // namespace

bool platform_use_fault_stack(void* /*stack*/, size_t /*bytes*/) { return false; }

int platform_start_thread(PlatformThread* thread, void (*run)(void*), void* context,
                          size_t stack_bytes) {
  // Both fields are set before CreateThread, since the new thread may read them before that call
  // returns.
  thread->run = run;
  thread->context = context;
  // With this flag stack_bytes is the address space reserved; without it, it would be the part
  // committed at the start.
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

int platform_processor_count() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  int count = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) {
    // Each round clears the lowest set bit, so the rounds count the processors: 1011 becomes 1010,
    // 1000, then 0, giving 3.
    for (; process_mask != 0; process_mask &= process_mask - 1) {
      ++count;
    }
  }
  return count > 0 ? count : 1;
}
