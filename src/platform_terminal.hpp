// Whether a standard stream goes to a terminal, where a person may be
// watching (POSIX or Win32).
#pragma once

#include <cstdio>

// True when the stream is a terminal (a console on Windows).
bool platform_is_terminal(std::FILE* stream);
