// Terminals: isatty on POSIX systems, _isatty on Windows.
#include "platform_terminal.hpp"

#if defined(_WIN32)
#include <io.h>

bool platform_is_terminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

#else
#include <unistd.h>

bool platform_is_terminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

#endif
