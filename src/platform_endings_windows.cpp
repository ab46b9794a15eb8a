// The endings over the Windows console's control events and unhandled
// exceptions (see platform_endings.hpp).
#include "platform_endings.hpp"

#include <windows.h>

#include <atomic>

#include "platform_file.hpp"
#include "platform_terminal.hpp"
#include "platform_thread.hpp"

namespace {

// The thread dealing with an ending (0 while none has come: no thread has
// that identifier), and whether it is done. The first takes the file back;
// one that comes on another thread meanwhile (an exception in a helper
// while Ctrl+C is dealt with) waits for it, so that its own ending cannot
// cut the take-back short. One raised on the same thread, inside the
// take-back, goes on at once: there is nothing to wait for.
std::atomic<DWORD> ending_thread{0};
std::atomic<bool> ending_done{false};
static_assert(std::atomic<DWORD>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "every ending shares the state");

void take_back_once() {
  const DWORD self = GetCurrentThreadId();
  DWORD first = 0;
  if (ending_thread.compare_exchange_strong(first, self)) {
    platform_take_back_on_ending();
    platform_erase_line_on_ending();
    ending_done.store(true);
  } else if (first != self) {
    while (!ending_done.load()) {
      SwitchToThread();
    }
  }
}

// Runs on a thread of the system's. The take-back holds the file layer off
// from then on; returning FALSE lets the system's own handler end the
// process (STATUS_CONTROL_C_EXIT).
BOOL WINAPI on_console_control(DWORD /*event*/) {
  take_back_once();
  return FALSE;
}

// The filter that was there before (the C runtime's, which turns some
// exceptions into the C signals a program may have handlers for).
LPTOP_LEVEL_EXCEPTION_FILTER earlier_filter = nullptr;

// Runs on the thread that raised an exception no handler took, whichever
// thread it is (an access violation, a stack overflow, an illegal
// instruction, an integer division by zero). The earlier filter has its say
// first: an exception it resumes from is not an ending. Otherwise the
// answer is passed on, EXCEPTION_CONTINUE_SEARCH as a rule, so that the
// system ends the process as it would have, with the exception's code, and
// Windows Error Reporting or a debugger still sees it.
LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* exception) {
  const LONG answer =
      earlier_filter != nullptr ? earlier_filter(exception) : EXCEPTION_CONTINUE_SEARCH;
  if (answer != EXCEPTION_CONTINUE_EXECUTION) {
    take_back_once();
  }
  return answer;
}

}  // namespace

void platform_prepare_process() {
  // After a stack overflow the filter has only what the system keeps back
  // at the stack's end: here FAULT_STACK_BYTES on the main thread, as on
  // each thread platform_thread starts (the take-back and the C runtime's
  // write of the erasure need a few KiB).
  ULONG guarantee = FAULT_STACK_BYTES;
  SetThreadStackGuarantee(&guarantee);
  earlier_filter = SetUnhandledExceptionFilter(on_unhandled_exception);
  SetConsoleCtrlHandler(on_console_control, TRUE);
}
