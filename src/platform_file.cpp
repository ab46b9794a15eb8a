// File operations over POSIX or Win32, chosen at compile time. Both halves
// have the same functions and the same effects.
#include "platform_file.hpp"

#if defined(_WIN32)

#include <windows.h>

namespace {

// WriteFile takes a 32-bit count; 1 GiB per call stays well inside it.
constexpr uint64_t MAX_WRITE_CHUNK = uint64_t{1} << 30;

HANDLE handle_of(PlatformFile file) { return reinterpret_cast<HANDLE>(file.handle); }

int last_error() { return static_cast<int>(GetLastError()); }

}  // namespace

int platform_create_file(const char* path, PlatformFile* file, int* system_error) {
  const HANDLE handle = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *system_error = last_error();
    return 0;
  }
  file->handle = reinterpret_cast<intptr_t>(handle);
  file->is_regular = GetFileType(handle) == FILE_TYPE_DISK;
  return 1;
}

int platform_write_file(PlatformFile file, const void* data, uint64_t size, int* system_error) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const auto chunk = static_cast<DWORD>(size < MAX_WRITE_CHUNK ? size : MAX_WRITE_CHUNK);
    DWORD written = 0;
    if (!WriteFile(handle_of(file), bytes, chunk, &written, nullptr)) {
      *system_error = last_error();
      return 0;
    }
    if (written == 0) {
      *system_error = ERROR_DISK_FULL;
      return 0;
    }
    bytes += written;
    size -= written;
  }
  return 1;
}

int platform_close_file(PlatformFile file, int* system_error) {
  if (!CloseHandle(handle_of(file))) {
    *system_error = last_error();
    return 0;
  }
  return 1;
}

int platform_remove_file(const char* path, int* system_error) {
  if (!DeleteFileA(path)) {
    *system_error = last_error();
    return 0;
  }
  return 1;
}

std::string platform_error_text(int system_error) {
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(system_error), 0, reinterpret_cast<char*>(&text), 0, nullptr);
  if (length == 0 || text == nullptr) {
    return "system error " + std::to_string(static_cast<DWORD>(system_error));
  }
  std::string message(text, length);
  LocalFree(text);
  // The system's texts end in a full stop and a line break; the message is
  // one line of ours.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == '.' || message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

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
