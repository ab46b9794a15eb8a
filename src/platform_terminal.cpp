// Standard error and terminals, the part that is the same on every system:
// the line an ending erases, and whole messages. The system's calls are in
// platform_terminal_posix.cpp and platform_terminal_windows.cpp.
#include "platform_terminal.hpp"

#include <atomic>

#include "platform_terminal_system.hpp"

namespace {

// The line the ending handlers erase: where, and how wide.
std::atomic<int> line_descriptor{-1};
std::atomic<int> line_columns{0};
static_assert(std::atomic<int>::is_always_lock_free, "the ending handlers read the line");

// The widest line erased from a handler, from a buffer of fixed size.
constexpr int MAX_ERASED_COLUMNS = 200;

// All of it, however many writes the system needs; failures are dropped,
// as there is nowhere left to report them.
void write_dropping_failures(int fd, const char* text, size_t length) {
  while (length > 0) {
    const int written = terminal_system::write_once(fd, text, length);
    if (written <= 0) {
      return;
    }
    text += written;
    length -= static_cast<size_t>(written);
  }
}

}  // namespace

void platform_note_line_drawn(std::FILE* stream, int columns) {
  line_descriptor.store(terminal_system::descriptor_of(stream));
  line_columns.store(columns);
}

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
  write_dropping_failures(terminal_system::standard_error_descriptor(), text, length);
}
