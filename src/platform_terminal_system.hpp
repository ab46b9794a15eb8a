// Inside platform_terminal: what each system's half (platform_terminal_posix.cpp,
// platform_terminal_windows.cpp) gives the half that is the same everywhere
// (platform_terminal.cpp). All of it is async-signal-safe, for the ending
// handlers.
#pragma once

#include <cstddef>
#include <cstdio>

namespace terminal_system {

// The stream's file descriptor (the C runtime's on Windows).
int descriptor_of(std::FILE* stream);

// Standard error's file descriptor.
int standard_error_descriptor();

// One write of up to length bytes: the bytes written, or -1 on failure.
// (POSIX: retried where a signal interrupts it.)
int write_once(int fd, const char* text, size_t length);

}  // namespace terminal_system
