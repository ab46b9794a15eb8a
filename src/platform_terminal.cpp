// Standard error and terminals: isatty, ioctl and write on POSIX systems,
// the console's functions and the C runtime's _write on Windows.
#include "platform_terminal.hpp"

#include <atomic>
#include <cstring>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

// The line the ending handlers erase: where, and how wide.
std::atomic<int> line_descriptor{-1};
std::atomic<int> line_columns{0};
static_assert(std::atomic<int>::is_always_lock_free, "the ending handlers read the line");

// The widest line erased from a handler, from a buffer of fixed size.
constexpr int MAX_ERASED_COLUMNS = 200;

int write_once(int fd, const char* text, size_t length) {
#if defined(_WIN32)
  return _write(fd, text, static_cast<unsigned>(length));
#else
  for (;;) {
    const ssize_t written = write(fd, text, length);
    if (written >= 0 || errno != EINTR) {
      return static_cast<int>(written);
    }
  }
#endif
}

// All of it, however many writes the system needs; failures are dropped,
// as there is nowhere left to report them.
void write_dropping_failures(int fd, const char* text, size_t length) {
  while (length > 0) {
    const int written = write_once(fd, text, length);
    if (written <= 0) {
      return;
    }
    text += written;
    length -= static_cast<size_t>(written);
  }
}

}  // namespace

#if defined(_WIN32)

bool platform_is_terminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

int platform_terminal_columns(std::FILE* stream) {
  const auto console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  CONSOLE_SCREEN_BUFFER_INFO information{};
  if (console == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(console, &information)) {
    return 0;
  }
  return information.srWindow.Right - information.srWindow.Left + 1;
}

void platform_note_line_drawn(std::FILE* stream, int columns) {
  line_descriptor.store(_fileno(stream));
  line_columns.store(columns);
}

#else

bool platform_is_terminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

int platform_terminal_columns(std::FILE* stream) {
  winsize size{};
  return ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

void platform_note_line_drawn(std::FILE* stream, int columns) {
  line_descriptor.store(fileno(stream));
  line_columns.store(columns);
}

#endif

void platform_erase_line_on_ending() {
  const int columns = line_columns.load();
  const int fd = line_descriptor.load();
  if (columns <= 0 || fd < 0) {
    return;
  }
  // A carriage return, spaces over the line, and a carriage return again.
  char erasure[MAX_ERASED_COLUMNS + 2];
  const int spaces = columns < MAX_ERASED_COLUMNS ? columns : MAX_ERASED_COLUMNS;
  erasure[0] = '\r';
  for (int i = 1; i <= spaces; ++i) {
    erasure[i] = ' ';
  }
  erasure[spaces + 1] = '\r';
  write_dropping_failures(fd, erasure, static_cast<size_t>(spaces) + 2);
}

void platform_write_error(const char* text, size_t length) {
#if defined(_WIN32)
  write_dropping_failures(_fileno(stderr), text, length);
#else
  write_dropping_failures(STDERR_FILENO, text, length);
#endif
}
