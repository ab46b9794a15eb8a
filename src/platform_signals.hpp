// The POSIX signals whose default action ends the process, in one list,
// grouped by where they come from: the ending handler (platform_endings)
// catches all of them but the two that make a write fail, and the file
// layer, while it holds signals off, leaves the faults open. POSIX only.
#pragma once

#include <signal.h>

// Sent to the process: by a user, a terminal, a supervisor, a timer or a
// limit the system keeps.
inline constexpr int SENT_SIGNALS[] = {
    SIGHUP,    SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
#if defined(SIGPWR)
    SIGPWR,
#endif
#if defined(SIGPOLL)
    SIGPOLL,  // SIGIO where the system has both
#elif defined(SIGIO)
    SIGIO,
#endif
#if defined(SIGSTKFLT)
    SIGSTKFLT,
#endif
};

// Raised by a fault of the process's own, on the thread that faulted, in
// two kinds. By the system, at the faulting instruction (SIGTRAP at a
// breakpoint, SIGSYS at a system call a seccomp filter traps): where the
// thread holds one of these off, the system ends the process at once, with
// no handler, so they stay open while the file layer holds the others off.
inline constexpr int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS};
// By the process itself, through abort(): a failed assertion,
// std::terminate, the C library's heap checks, the stack protector. Not
// among the faults above, since abort() lets it in itself whatever the
// thread holds off: the file layer can hold it off with the sent signals,
// so that one sent from outside (kill -ABRT) waits as they do.
inline constexpr int ABORT_SIGNAL = SIGABRT;

// Their default action ends the process too, but they are ignored, so that
// the write fails (EPIPE, EFBIG) and is reported like any other failure: a
// pipe whose reader has gone, a file size limit.
inline constexpr int WRITE_FAILURE_SIGNALS[] = {SIGPIPE, SIGXFSZ};

// Every signal an ending handler catches, the union of the groups: the
// sent ones, the faults, the abort, and the real-time signals, which are only known at run time
// (those the C library keeps for itself lie below SIGRTMIN). Each once.
template <typename Visit>
void for_each_ending_signal(Visit visit) {
  for (const int signal_number : SENT_SIGNALS) {
    visit(signal_number);
  }
  for (const int signal_number : FAULT_SIGNALS) {
    visit(signal_number);
  }
  visit(ABORT_SIGNAL);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
    visit(signal_number);
  }
#endif
}
