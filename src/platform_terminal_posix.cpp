// Standard error and terminals over POSIX: isatty, ioctl and write. See
// platform_terminal.hpp.
#include "platform_terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "platform_terminal_system.hpp"

bool platform_is_terminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

int platform_terminal_columns(std::FILE* stream) {
  winsize size{};
  // A failed call, as on a file or pipe, gives 0, the same as a terminal that reports no width.
  return ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

namespace terminal_system {

int descriptor_of(std::FILE* stream) { return fileno(stream); }

int standard_error_descriptor() { return STDERR_FILENO; }

int write_once(int fd, const char* text, size_t length) {
  for (;;) {
    const ssize_t written = write(fd, text, length);
    // EINTR means nothing was written yet, so repeating the call duplicates no text; a short write
    // returns its count, and write_dropping_failures sends the rest.
    if (written >= 0 || errno != EINTR) {
      return static_cast<int>(written);
    }
  }
}

}  // namespace terminal_system
