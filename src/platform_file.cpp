// File operations over POSIX or Win32, chosen at compile time. Both halves
// have the same functions and the same effects.
#include "platform_file.hpp"

#if defined(_WIN32)
#error "The Win32 file operations are not written yet."
#else

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Linux moves at most 0x7ffff000 bytes per write(); asking for no more than
// 1 GiB at a time keeps every count well within ssize_t on any system.
constexpr uint64_t MAX_WRITE_CHUNK = uint64_t{1} << 30;

}  // namespace

int platform_create_file(const char* path, PlatformFile* file, int* system_error) {
  int fd;
  do {
    fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *system_error = errno;
    return 0;
  }
  struct stat info {};
  file->handle = fd;
  file->is_regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  return 1;
}

int platform_write_file(PlatformFile file, const void* data, uint64_t size, int* system_error) {
  const auto fd = static_cast<int>(file.handle);
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const size_t chunk = static_cast<size_t>(size < MAX_WRITE_CHUNK ? size : MAX_WRITE_CHUNK);
    const ssize_t written = write(fd, bytes, chunk);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      *system_error = errno;
      return 0;
    }
    if (written == 0) {
      // A regular file or device that accepts nothing is out of space.
      *system_error = ENOSPC;
      return 0;
    }
    bytes += written;
    size -= static_cast<uint64_t>(written);
  }
  return 1;
}

int platform_close_file(PlatformFile file, int* system_error) {
  // Never retried: after an interrupted close the descriptor is already gone
  // on Linux and may belong to another file by the time of a second try.
  if (close(static_cast<int>(file.handle)) != 0) {
    *system_error = errno;
    return 0;
  }
  return 1;
}

int platform_remove_file(const char* path, int* system_error) {
  if (unlink(path) != 0) {
    *system_error = errno;
    return 0;
  }
  return 1;
}

std::string platform_error_text(int system_error) { return std::strerror(system_error); }

#endif
