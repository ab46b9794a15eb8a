// Standard error and the terminal behind it, where a person may be watching
// (POSIX or Win32): whether a stream is a terminal and how wide it is, the
// one line the progress line keeps on it (so that an ending can erase it),
// and failure messages written in one piece.
#pragma once

#include <cstddef>
#include <cstdio>

// True when the stream is a terminal (a console on Windows).
bool platform_is_terminal(std::FILE* stream);

// The terminal's width in columns, asked anew at each call, so that a
// resized window is followed; 0 where the system cannot tell.
int platform_terminal_columns(std::FILE* stream);

// Says how many columns of the stream's current terminal line an ending
// must erase (0 once the progress line is erased), for
// platform_erase_line_on_ending.
void platform_note_line_drawn(std::FILE* stream, int columns);

// Erases the progress line as the process ends: only async-signal-safe
// calls (one write), for the ending handlers.
void platform_erase_line_on_ending();

// Writes a message to standard error in one write, without the C library's
// buffering or formatting, so that it needs no more stack or memory than
// the caller's own text.
void platform_write_error(const char* text, size_t length);
