// Standard error and terminals on Windows: the console's functions and the
// C runtime's _write. See platform_terminal.hpp.
#include "platform_terminal.hpp"

#include <io.h>
#include <windows.h>

#include "platform_terminal_system.hpp"

bool platform_is_terminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

int platform_terminal_columns(std::FILE* stream) {
  const auto console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  CONSOLE_SCREEN_BUFFER_INFO information{};
  if (console == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(console, &information)) {
    return 0;
  }
  return information.srWindow.Right - information.srWindow.Left + 1;
}

namespace terminal_system {

int descriptor_of(std::FILE* stream) { return _fileno(stream); }

int standard_error_descriptor() { return _fileno(stderr); }

int write_once(int fd, const char* text, size_t length) {
  return _write(fd, text, static_cast<unsigned>(length));
}

}  // namespace terminal_system
