// The endings over POSIX signals (see platform_endings.hpp).
#include "platform_endings.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

#include "platform_file.hpp"
#include "platform_signals.hpp"
#include "platform_terminal.hpp"
#include "platform_thread.hpp"

namespace {

// The main thread's stack for the handler where its own has run out (the
// threads the program starts have theirs from platform_thread).
alignas(64) unsigned char main_fault_stack[FAULT_STACK_BYTES];

// Whether an ending is being dealt with. The first handler takes the file
// back; one that comes on another thread meanwhile (a fault in a helper
// while an interruption is dealt with) waits for it, so that its own ending
// cannot cut it short.
enum class Ending : int { NOT_YET, UNDER_WAY, DONE };
std::atomic<Ending> ending_state{Ending::NOT_YET};
static_assert(std::atomic<Ending>::is_always_lock_free, "the handler uses the state");

// Ends the process by the signal, as its default action does: its action
// set back to the default, raised again and let in on this thread. (Only
// here: while the file is taken back, the same signal coming again, to any
// thread, must still find the handler, which waits for the first.) Where the
// system drops it instead, as it does for the first process of a PID
// namespace (a container's, without an init) with any signal whose action
// is the default, the process ends itself with the status a shell reports
// for that signal, 128 + n: never as if the run had completed.
[[noreturn]] void end_by(int signal_number) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  raise(signal_number);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  _exit(128 + signal_number);
}

// Only async-signal-safe calls: the take-back's file calls, one write for
// the line, and the ending itself. Every ending signal is held off while it
// runs, so a second one cannot come in between on this thread (a fault in
// the handler itself ends the process at once, with no handler). Whichever thread a signal reaches,
// the writer's or a computing thread, no write of the run reaches the file after this.
void on_ending(int signal_number) {
  platform_stop_file_on_ending();
  Ending expected = Ending::NOT_YET;
  if (ending_state.compare_exchange_strong(expected, Ending::UNDER_WAY)) {
    platform_take_back_on_ending();
    platform_erase_line_on_ending();
    ending_state.store(Ending::DONE);
  } else {
    while (ending_state.load() != Ending::DONE) {
    }
  }
  end_by(signal_number);
}

}  // namespace

void platform_prepare_process() {
  // A pipe whose reader has gone and a file size limit then make a write
  // fail, and the failure is reported.
  for (const int signal_number : WRITE_FAILURE_SIGNALS) {
    signal(signal_number, SIG_IGN);
  }
  platform_use_fault_stack(main_fault_stack, sizeof main_fault_stack);
  struct sigaction action {};
  action.sa_handler = on_ending;
  sigemptyset(&action.sa_mask);
  for_each_ending_signal([&](int signal_number) { sigaddset(&action.sa_mask, signal_number); });
  action.sa_flags = SA_ONSTACK;
  for_each_ending_signal([&](int signal_number) {
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      return;  // ignored when the program started: left so
    }
    sigaction(signal_number, &action, nullptr);
  });
}
