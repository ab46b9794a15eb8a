// How the process meets the endings it does not choose: every signal whose
// default action ends the process (POSIX), and the console's control events
// (Windows: Ctrl+C, Ctrl+Break, closing the console) and the exceptions no
// handler takes, on any thread (Windows). Each first takes back the file
// being written (platform_file) and erases the progress line
// (platform_terminal), then ends the process as it would have ended anyway,
// so that a shell reports it as usual (128 + n, and a core dump where the
// signal makes one). One handler for them all; the signals are listed
// once, in platform_signals.hpp.
#pragma once

// Sets up, once and before any file is created or anything is printed: the
// handler for every ending signal that the process was not started to
// ignore (one that was, as nohup ignores SIGHUP, stays ignored); a pipe
// whose reader has gone and a file size limit make a write fail (EPIPE,
// EFBIG) instead of ending the process; and an alternate stack for the
// handler on this thread, so that a stack overflow is taken back too. This
// changes process-wide state, so only the program's main calls it.
void platform_prepare_process();
