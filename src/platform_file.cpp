// File operations over POSIX or Win32, chosen at compile time. Both halves
// have the same functions and the same effects.
#include "platform_file.hpp"

#if defined(_WIN32)

#include <windows.h>

namespace {

// WriteFile takes a 32-bit count; 1 GiB per call stays well inside it.
constexpr uint64_t MAX_WRITE_CHUNK = uint64_t{1} << 30;

HANDLE handle_of(const PlatformFile& file) { return reinterpret_cast<HANDLE>(file.handle); }

int last_error() { return static_cast<int>(GetLastError()); }

// Marks an open file to be deleted when its last handle closes: the file
// the handle refers to, so through a link the target, never the link.
bool mark_for_deletion(HANDLE handle) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                    sizeof disposition) != 0;
}

// The open file that an interruption must delete, if any (one at a time).
// The console's control handler runs on a thread of its own; the lock keeps
// the handle from being closed while the handler marks it.
SRWLOCK interrupt_lock = SRWLOCK_INIT;
HANDLE file_to_delete_on_interrupt = nullptr;

BOOL WINAPI on_console_control(DWORD /*event*/) {
  AcquireSRWLockExclusive(&interrupt_lock);
  if (file_to_delete_on_interrupt != nullptr) {
    mark_for_deletion(file_to_delete_on_interrupt);
  }
  ReleaseSRWLockExclusive(&interrupt_lock);
  return FALSE;  // the system's own handler then ends the process
}

void watch_for_interrupts(HANDLE handle) {
  static const bool installed = SetConsoleCtrlHandler(on_console_control, TRUE) != 0;
  (void)installed;
  AcquireSRWLockExclusive(&interrupt_lock);
  file_to_delete_on_interrupt = handle;
  ReleaseSRWLockExclusive(&interrupt_lock);
}

// Stops watching the file and closes its handle, so that the handler never
// marks a closed handle.
BOOL close_watched(HANDLE handle) {
  AcquireSRWLockExclusive(&interrupt_lock);
  if (file_to_delete_on_interrupt == handle) {
    file_to_delete_on_interrupt = nullptr;
  }
  const BOOL closed = CloseHandle(handle);
  ReleaseSRWLockExclusive(&interrupt_lock);
  return closed;
}

}  // namespace

int platform_create_file(const char* path, PlatformFile* file, int* system_error) {
  // DELETE access lets a file that is not completed be deleted through its
  // handle; where it is not granted, the file is opened without it.
  HANDLE handle = CreateFileA(path, GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
    handle = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (handle == INVALID_HANDLE_VALUE) {
    *system_error = last_error();
    return 0;
  }
  file->handle = reinterpret_cast<intptr_t>(handle);
  file->is_open = true;
  file->is_regular = GetFileType(handle) == FILE_TYPE_DISK;
  file->removal_path.clear();
  if (file->is_regular) {
    char final_path[MAX_PATH];
    const DWORD length = GetFinalPathNameByHandleA(handle, final_path, MAX_PATH, 0);
    if (length > 0 && length < MAX_PATH) {
      file->removal_path.assign(final_path, length);
    }
    watch_for_interrupts(handle);
  }
  return 1;
}

int platform_write_file(const PlatformFile& file, const void* data, uint64_t size,
                        int* system_error) {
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

int platform_close_file(PlatformFile* file, int* system_error) {
  file->is_open = false;
  if (!close_watched(handle_of(*file))) {
    *system_error = last_error();
    return 0;
  }
  return 1;
}

void platform_remove_file(PlatformFile* file) {
  if (file->is_open) {
    file->is_open = false;
    const bool marked = file->is_regular && mark_for_deletion(handle_of(*file));
    close_watched(handle_of(*file));
    if (marked) {
      return;
    }
  }
  if (file->is_regular && !file->removal_path.empty()) {
    DeleteFileA(file->removal_path.c_str());
  }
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
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

// Large files on 32-bit systems: the longest run writes 4.3 GB.
static_assert(sizeof(off_t) == 8, "files past 2 GiB need 64-bit file offsets");

namespace {

// Linux moves at most 0x7ffff000 bytes per write(); asking for no more than
// 1 GiB at a time keeps every count well within ssize_t on any system.
constexpr uint64_t MAX_WRITE_CHUNK = uint64_t{1} << 30;

constexpr int INTERRUPTS[] = {SIGINT, SIGTERM, SIGHUP};

// Whether path still names the file with this device and inode, so that
// removing it by name removes that file and no other (async-signal-safe).
bool names_file(const char* path, dev_t device, ino_t inode) {
  struct stat named {};
  return lstat(path, &named) == 0 && named.st_dev == device && named.st_ino == inode;
}

// The file that an interruption must remove, if any (one at a time): the
// handler may run at any moment, so the path and the file's identity lie in
// fixed places, written before the flag is set and left alone while it is.
char path_to_remove_on_interrupt[PATH_MAX];
dev_t device_to_remove_on_interrupt;
ino_t inode_to_remove_on_interrupt;
std::atomic<bool> remove_on_interrupt{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler reads the flag");

// Only async-signal-safe calls: lstat and unlink, then the signal again
// with its default action (the handler was reset on entry), which ends the
// process once the handler returns.
void on_interrupt(int signal_number) {
  if (remove_on_interrupt.load() &&
      names_file(path_to_remove_on_interrupt, device_to_remove_on_interrupt,
                 inode_to_remove_on_interrupt)) {
    unlink(path_to_remove_on_interrupt);
  }
  raise(signal_number);
}

// Installs the handlers once, leaving alone any interrupt that the process
// was started to ignore (as nohup does with SIGHUP). Writing past a file
// size limit then fails with EFBIG rather than raising SIGXFSZ.
void install_handlers() {
  static bool installed = false;
  if (installed) {
    return;
  }
  installed = true;
  signal(SIGXFSZ, SIG_IGN);
  for (const int signal_number : INTERRUPTS) {
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (const int other : INTERRUPTS) {
      sigaddset(&action.sa_mask, other);
    }
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    sigaction(signal_number, &action, nullptr);
  }
}

// Holds off the interrupts on this thread while the file's removal is
// armed or disarmed, so that the handler never sees it half done. Helper
// threads never take them (see platform_thread).
class InterruptsHeld {
 public:
  InterruptsHeld() {
    sigset_t interrupts;
    sigemptyset(&interrupts);
    for (const int signal_number : INTERRUPTS) {
      sigaddset(&interrupts, signal_number);
    }
    pthread_sigmask(SIG_BLOCK, &interrupts, &saved_);
  }
  ~InterruptsHeld() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  sigset_t saved_{};
};

// The ordinary file opened by path (as fstat described it), named so that
// unlinking the name removes it: the path itself, or where the path is a
// symbolic link the file it leads to. Empty when that cannot be told for
// sure.
std::string removal_path_of(const char* path, const struct stat& opened) {
  struct stat named {};
  if (lstat(path, &named) != 0) {
    return {};
  }
  if (!S_ISLNK(named.st_mode)) {
    return named.st_dev == opened.st_dev && named.st_ino == opened.st_ino ? path : "";
  }
  char resolved[PATH_MAX];
  struct stat target {};
  if (realpath(path, resolved) == nullptr || lstat(resolved, &target) != 0 ||
      target.st_dev != opened.st_dev || target.st_ino != opened.st_ino) {
    return {};
  }
  return resolved;
}

}  // namespace

int platform_create_file(const char* path, PlatformFile* file, int* system_error) {
  install_handlers();
  // An interruption between truncating the file and arming its removal
  // would leave it empty, so the interrupts wait until it is armed. Not for
  // a pipe or the like, where opening may wait for a reader as long as it
  // takes and must stay interruptible.
  struct stat before {};
  std::optional<InterruptsHeld> held;
  if (stat(path, &before) != 0 || S_ISREG(before.st_mode)) {
    held.emplace();
  }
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
  file->is_open = true;
  file->is_regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  file->removal_path = file->is_regular ? removal_path_of(path, info) : "";
  file->device = info.st_dev;
  file->inode = info.st_ino;
  if (!file->removal_path.empty() && file->removal_path.size() < PATH_MAX) {
    const InterruptsHeld held_while_arming;
    std::memcpy(path_to_remove_on_interrupt, file->removal_path.c_str(),
                file->removal_path.size() + 1);
    device_to_remove_on_interrupt = info.st_dev;
    inode_to_remove_on_interrupt = info.st_ino;
    remove_on_interrupt.store(true);
  }
  return 1;
}

int platform_write_file(const PlatformFile& file, const void* data, uint64_t size,
                        int* system_error) {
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

int platform_close_file(PlatformFile* file, int* system_error) {
  const InterruptsHeld held;
  remove_on_interrupt.store(false);
  file->is_open = false;
  // Never retried: after an interrupted close the descriptor is already gone
  // on Linux and may belong to another file by the time of a second try.
  if (close(static_cast<int>(file->handle)) != 0) {
    *system_error = errno;
    return 0;
  }
  return 1;
}

void platform_remove_file(PlatformFile* file) {
  // Removed while still open, so that an interruption in between finds it
  // still armed for removal; and only if the name still leads to this file.
  if (!file->removal_path.empty() &&
      names_file(file->removal_path.c_str(), static_cast<dev_t>(file->device),
                 static_cast<ino_t>(file->inode))) {
    unlink(file->removal_path.c_str());
  }
  if (file->is_open) {
    int ignored = 0;
    platform_close_file(file, &ignored);
  }
}

std::string platform_error_text(int system_error) { return std::strerror(system_error); }

#endif
