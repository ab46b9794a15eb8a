// File operations over POSIX or Win32, chosen at compile time. Both halves
// have the same functions and the same effects.
#include "platform_file.hpp"

#if defined(_WIN32)

#include <windows.h>

#include <vector>

namespace {

// WriteFile takes a 32-bit count; 1 GiB per call stays well inside it.
constexpr uint64_t MAX_WRITE_CHUNK = uint64_t{1} << 30;

HANDLE handle_of(const PlatformFile& file) { return reinterpret_cast<HANDLE>(file.handle); }

int last_error() { return static_cast<int>(GetLastError()); }

// Marks an open file to be deleted when its last handle closes: the file
// the handle refers to, so through a link the target, never the link. Needs
// DELETE access.
bool mark_for_deletion(HANDLE handle) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                    sizeof disposition) != 0;
}

bool empty_file(HANDLE handle) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = 0;
  return SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end) != 0;
}

// The file's identity: its volume and its index on that volume.
bool identity_of(HANDLE handle, uint64_t* volume, uint64_t* index) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(handle, &information)) {
    return false;
  }
  *volume = information.dwVolumeSerialNumber;
  *index = uint64_t{information.nFileIndexHigh} << 32 | information.nFileIndexLow;
  return true;
}

std::string utf8_of(const std::wstring& text) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string converted(static_cast<size_t>(length > 0 ? length : 0), '\0');
  if (length > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), converted.data(),
                        length, nullptr, nullptr);
  }
  return converted;
}

std::wstring wide_of(const std::string& text) {
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring converted(static_cast<size_t>(length > 0 ? length : 0), L'\0');
  if (length > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), converted.data(),
                        length);
  }
  return converted;
}

// The file's final path, of any length (in the \\?\ form, which is not
// limited to MAX_PATH); empty if the system cannot tell it.
std::wstring final_path_of(HANDLE handle) {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD length =
        GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), 0);
    if (length == 0) {
      return {};
    }
    if (length < path.size()) {
      return std::wstring(path.data(), length);
    }
    path.resize(length + 1);  // the length asked for, with its terminating null
  }
}

// Deletes the file at path if the path still leads to the file with this
// identity, through a handle of its own, so that nothing can come between
// the check and the deletion.
void delete_by_name(const std::wstring& path, uint64_t volume, uint64_t index) {
  const HANDLE handle = CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return;
  }
  uint64_t named_volume = 0;
  uint64_t named_index = 0;
  if (identity_of(handle, &named_volume, &named_index) && named_volume == volume &&
      named_index == index) {
    mark_for_deletion(handle);
  }
  CloseHandle(handle);
}

// The open file that an interruption must take back, if any (one at a
// time). The console's control handler runs on a thread of its own; the
// lock keeps the handle from being closed while the handler deals with it,
// and holds the handler off while the file is armed.
SRWLOCK interrupt_lock = SRWLOCK_INIT;
HANDLE file_to_delete_on_interrupt = nullptr;

BOOL WINAPI on_console_control(DWORD /*event*/) {
  AcquireSRWLockExclusive(&interrupt_lock);
  if (file_to_delete_on_interrupt != nullptr) {
    empty_file(file_to_delete_on_interrupt);
    mark_for_deletion(file_to_delete_on_interrupt);
    // Ends the process here, as the system's own handler would, still
    // holding the lock: the main thread could otherwise close the file
    // (deleting it) and end with success before the system ends it.
    ExitProcess(STATUS_CONTROL_C_EXIT);
  }
  ReleaseSRWLockExclusive(&interrupt_lock);
  return FALSE;  // the system's own handler then ends the process
}

// Stops watching the file and closes its handle, so that the handler never
// deals with a closed handle.
BOOL close_watched(HANDLE handle) {
  AcquireSRWLockExclusive(&interrupt_lock);
  if (file_to_delete_on_interrupt == handle) {
    file_to_delete_on_interrupt = nullptr;
  }
  const BOOL closed = CloseHandle(handle);
  ReleaseSRWLockExclusive(&interrupt_lock);
  return closed;
}

HANDLE open_for_writing(const char* path, DWORD access) {
  // OPEN_ALWAYS: an existing file is not truncated yet (see below).
  return CreateFileA(path, access, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

}  // namespace

void platform_prepare_process() { SetConsoleCtrlHandler(on_console_control, TRUE); }

int platform_create_file(const char* path, PlatformFile* file, int* system_error) {
  // DELETE access lets a file that is not completed be deleted through its
  // handle. Where it is not granted, or another program has the file open
  // without sharing deletion, the file is opened without it, as a plain
  // write would be. Sharing reading only keeps a second writer out.
  HANDLE handle = open_for_writing(path, GENERIC_WRITE | DELETE);
  if (handle == INVALID_HANDLE_VALUE &&
      (GetLastError() == ERROR_ACCESS_DENIED || GetLastError() == ERROR_SHARING_VIOLATION)) {
    handle = open_for_writing(path, GENERIC_WRITE);
  }
  if (handle == INVALID_HANDLE_VALUE) {
    *system_error = last_error();
    return 0;
  }
  file->handle = reinterpret_cast<intptr_t>(handle);
  file->is_open = true;
  file->is_regular = GetFileType(handle) == FILE_TYPE_DISK;
  file->removal_path.clear();
  if (!file->is_regular) {
    return 1;
  }
  if (identity_of(handle, &file->device, &file->inode)) {
    file->removal_path = utf8_of(final_path_of(handle));
  }
  // Armed first, then truncated, with the handler held off in between: an
  // interruption finds the file either as it was or armed.
  AcquireSRWLockExclusive(&interrupt_lock);
  file_to_delete_on_interrupt = handle;
  const bool emptied = empty_file(handle);
  if (!emptied) {
    *system_error = last_error();
    file_to_delete_on_interrupt = nullptr;
    CloseHandle(handle);
    file->is_open = false;
  }
  ReleaseSRWLockExclusive(&interrupt_lock);
  return emptied ? 1 : 0;
}

int platform_write_file(const PlatformFile& file, const void* data, uint64_t size,
                        int* system_error) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const auto chunk = static_cast<DWORD>(size < MAX_WRITE_CHUNK ? size : MAX_WRITE_CHUNK);
    DWORD written = 0;
    // Each write holds the console handler off (shared, as the handler takes
    // the lock alone): a write still under way when it empties the file
    // would otherwise lengthen it again.
    AcquireSRWLockShared(&interrupt_lock);
    const BOOL wrote = WriteFile(handle_of(file), bytes, chunk, &written, nullptr);
    ReleaseSRWLockShared(&interrupt_lock);
    if (!wrote) {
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
  // Emptied first, so that a file that cannot be deleted keeps nothing of
  // the partial one; then deleted through the handle where it has DELETE
  // access, or else by its name once the handle is closed (this handle
  // shares no deletion with others).
  if (file->is_open) {
    file->is_open = false;
    bool marked = false;
    if (file->is_regular) {
      empty_file(handle_of(*file));
      marked = mark_for_deletion(handle_of(*file));
    }
    close_watched(handle_of(*file));
    if (marked) {
      return;
    }
  }
  if (file->is_regular && !file->removal_path.empty()) {
    delete_by_name(wide_of(file->removal_path), file->device, file->inode);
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
#include <sys/file.h>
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

// Times the file is opened again when it was removed or replaced between
// opening and claiming it.
constexpr int MAX_OPEN_ATTEMPTS = 8;

// Symbolic links followed, at most, to find the file a name leads to (as
// many as Linux follows in one path).
constexpr int MAX_LINKS_FOLLOWED = 40;

// Whether path still names the file with this device and inode, so that
// removing it by name removes that file and no other (async-signal-safe).
bool names_file(const char* path, dev_t device, ino_t inode) {
  struct stat named {};
  return lstat(path, &named) == 0 && named.st_dev == device && named.st_ino == inode;
}

// The file that an interruption must take back, if any (one at a time): the
// handler may run at any moment, so the descriptor, the name (empty where
// there is none to remove) and the file's identity lie in fixed places,
// written before the flag is set and left alone while it is.
int descriptor_to_empty_on_interrupt = -1;
char path_to_remove_on_interrupt[PATH_MAX];
dev_t device_to_remove_on_interrupt;
ino_t inode_to_remove_on_interrupt;
std::atomic<bool> take_back_on_interrupt{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler reads the flag");

// Best effort, where the caller can do nothing more about a failure
// (async-signal-safe).
bool empty_file(int fd) { return ftruncate(fd, 0) == 0; }

// Only async-signal-safe calls: ftruncate, lstat and unlink, then the
// signal again with its default action (the handler was reset on entry),
// which ends the process once the handler returns.
void on_interrupt(int signal_number) {
  if (take_back_on_interrupt.load()) {
    empty_file(descriptor_to_empty_on_interrupt);
    if (path_to_remove_on_interrupt[0] != '\0' &&
        names_file(path_to_remove_on_interrupt, device_to_remove_on_interrupt,
                   inode_to_remove_on_interrupt)) {
      unlink(path_to_remove_on_interrupt);
    }
  }
  raise(signal_number);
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

void arm_take_back(const PlatformFile& file) {
  descriptor_to_empty_on_interrupt = static_cast<int>(file.handle);
  path_to_remove_on_interrupt[0] = '\0';
  if (file.removal_path.size() < PATH_MAX) {
    std::memcpy(path_to_remove_on_interrupt, file.removal_path.c_str(),
                file.removal_path.size() + 1);
  }
  device_to_remove_on_interrupt = static_cast<dev_t>(file.device);
  inode_to_remove_on_interrupt = static_cast<ino_t>(file.inode);
  take_back_on_interrupt.store(true);
}

int open_retrying(const char* path, int flags) {
  int fd;
  do {
    fd = open(path, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

enum class Claim { CLAIMED, HELD_BY_ANOTHER, NO_LOCKS };

// Claims the whole file for this writer with an exclusive advisory lock,
// without waiting for it: an open-file-description lock where the system
// has them (it conflicts with every other writer's, in this process or
// another, and goes with the last descriptor of this open), flock
// elsewhere. Where the file system keeps no locks, nothing is claimed.
Claim claim_file(int fd) {
#if defined(F_OFD_SETLK)
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  int locked = fcntl(fd, F_OFD_SETLK, &whole);
  if (locked != 0 && errno == EINVAL) {
    locked = flock(fd, LOCK_EX | LOCK_NB);  // a kernel older than these locks
  }
#else
  const int locked = flock(fd, LOCK_EX | LOCK_NB);
#endif
  if (locked == 0) {
    return Claim::CLAIMED;
  }
  return errno == EAGAIN || errno == EACCES || errno == EWOULDBLOCK ? Claim::HELD_BY_ANOTHER
                                                                    : Claim::NO_LOCKS;
}

// The ordinary file opened by path (as fstat described it), named so that
// unlinking the name removes it: the path itself or, where the path is a
// symbolic link (or a chain of them), the name the last link leads to,
// put together from the links' own texts rather than as an absolute path,
// which could pass PATH_MAX. Empty when that cannot be told for sure.
std::string removal_path_of(const char* path, const struct stat& opened) {
  std::string name = path;
  std::string target(PATH_MAX, '\0');
  for (int links = 0; links <= MAX_LINKS_FOLLOWED; ++links) {
    struct stat named {};
    if (lstat(name.c_str(), &named) != 0) {
      return {};
    }
    if (!S_ISLNK(named.st_mode)) {
      return named.st_dev == opened.st_dev && named.st_ino == opened.st_ino ? name : "";
    }
    const ssize_t length = readlink(name.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<size_t>(length) >= target.size()) {
      return {};
    }
    const std::string leads_to(target.data(), static_cast<size_t>(length));
    // A relative target is relative to the directory that holds the link.
    const size_t slash = name.rfind('/');
    name = leads_to[0] == '/' || slash == std::string::npos ? leads_to
                                                            : name.substr(0, slash + 1) + leads_to;
  }
  return {};
}

void close_quietly(int fd) {
  const int saved = errno;
  close(fd);
  errno = saved;
}

}  // namespace

void platform_prepare_process() {
  // A write to a pipe whose reader has gone, or past a file size limit,
  // then fails (EPIPE, EFBIG) and is reported like any other.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  // Leaves alone any interrupt that the process was started to ignore (as
  // nohup does with SIGHUP).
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

int platform_create_file(const char* path, PlatformFile* file, int* system_error) {
  // A new file is created with the interrupts held, so that it is armed for
  // removal before one can come. An existing one is opened as it is, with
  // the interrupts free: opening may wait as long as it takes (a pipe for a
  // reader, a file for another program's lease to end), and an interrupt
  // meanwhile must end the run and leave the file alone.
  std::optional<InterruptsHeld> held;
  int fd = -1;
  struct stat info {};
  for (int attempt = 1;; ++attempt) {
    held.emplace();
    fd = open_retrying(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC);
    if (fd < 0 && errno == EEXIST) {
      // The name is taken. Only a dangling link, whose target this open
      // creates, keeps the interrupts held.
      struct stat existing {};
      if (stat(path, &existing) == 0) {
        held.reset();
      }
      fd = open_retrying(path, O_WRONLY | O_CREAT | O_CLOEXEC);
      held.emplace();
    }
    if (fd < 0) {
      *system_error = errno;
      return 0;
    }
    if (fstat(fd, &info) != 0) {
      *system_error = errno;
      close_quietly(fd);
      return 0;
    }
    if (!S_ISREG(info.st_mode)) {
      break;  // a device or pipe: nothing to claim, truncate or take back
    }
    if (claim_file(fd) == Claim::HELD_BY_ANOTHER) {
      // Another writer's file, even one this open has just created: its own.
      close_quietly(fd);
      *system_error = FILE_CLAIMED_ERROR;
      return 0;
    }
    // Between the open and the claim, the writer that had the file may have
    // given up on it and removed it (or another file taken its name): the
    // claimed file must still be the one the path leads to, or it is opened
    // again.
    struct stat named {};
    if (stat(path, &named) == 0 && named.st_dev == info.st_dev && named.st_ino == info.st_ino) {
      break;
    }
    close_quietly(fd);
    if (attempt == MAX_OPEN_ATTEMPTS) {
      *system_error = FILE_CLAIMED_ERROR;  // other writers keep changing it
      return 0;
    }
  }
  file->handle = fd;
  file->is_open = true;
  file->is_regular = S_ISREG(info.st_mode);
  file->removal_path.clear();
  file->device = info.st_dev;
  file->inode = info.st_ino;
  if (!file->is_regular) {
    return 1;
  }
  file->removal_path = removal_path_of(path, info);
  arm_take_back(*file);
  if (ftruncate(fd, 0) != 0) {
    // Nothing written yet: the file is as it was.
    *system_error = errno;
    take_back_on_interrupt.store(false);
    file->is_open = false;
    close_quietly(fd);
    return 0;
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
  const auto fd = static_cast<int>(file->handle);
  // The claim lasts as long as some descriptor of this open does: a second
  // one keeps it while the close is checked, so that a file whose close
  // fails (a network file system's flush, say) is still this run's alone
  // when it is taken back, and no other run can have started on it.
  const int keeper = file->is_regular ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  // Never retried: after an interrupted close the descriptor is already gone
  // on Linux and may belong to another file by the time of a second try.
  if (close(fd) != 0) {
    *system_error = errno;
    if (keeper >= 0) {
      file->handle = keeper;  // still open, claimed and armed, to be taken back
      arm_take_back(*file);
      return 0;
    }
    take_back_on_interrupt.store(false);
    file->is_open = false;
    return 0;
  }
  take_back_on_interrupt.store(false);
  file->is_open = false;
  if (keeper >= 0) {
    close(keeper);  // the data went with the first close; the claim goes now
  }
  return 1;
}

void platform_remove_file(PlatformFile* file) {
  // Emptied first, so that a name that cannot be removed, another hard link
  // or a name that cannot be found keeps nothing of the partial file; and
  // all of it while the file is open and still armed, so that an
  // interruption in between finds it so. A file already closed (a failed
  // close that could not keep a descriptor) is emptied by name, as long as
  // the name still leads to it.
  const bool named = !file->removal_path.empty() &&
                     names_file(file->removal_path.c_str(), static_cast<dev_t>(file->device),
                                static_cast<ino_t>(file->inode));
  if (file->is_regular) {
    const bool emptied = file->is_open ? empty_file(static_cast<int>(file->handle))
                                       : named && truncate(file->removal_path.c_str(), 0) == 0;
    (void)emptied;  // what cannot be emptied is still removed where it can be
  }
  if (named) {
    unlink(file->removal_path.c_str());
  }
  if (file->is_open) {
    int ignored = 0;
    platform_close_file(file, &ignored);
  }
}

std::string platform_error_text(int system_error) { return std::strerror(system_error); }

#endif
