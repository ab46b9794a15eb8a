// The file layer over POSIX: open, claim, truncate, write, and the two
// endings, finish and take back (see platform_file.hpp).
#include "platform_file.hpp"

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

// The file that an ending of the process must take back, if any (one at a
// time): the ending handler may run at any moment, so the descriptor, the
// name (empty where there is none to remove) and the file's identity lie in
// fixed places, written before the flag is set and left alone while it is.
int descriptor_to_take_back = -1;
char path_to_take_back[PATH_MAX];
dev_t device_to_take_back;
ino_t inode_to_take_back;
std::atomic<bool> take_back_armed{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the ending handler reads the flag");

// Best effort, where the caller can do nothing more about a failure: what
// cannot be emptied is still removed where it can be (async-signal-safe).
bool empty_file(int fd) { return ftruncate(fd, 0) == 0; }

// Takes a file back: empties it, through fd where it is open (fd >= 0) or
// else by its name, as long as the name still leads to it, so that another
// hard link or a name that cannot be removed keeps nothing of it; then
// removes the name. Only async-signal-safe calls: lstat, open, ftruncate, close
// and unlink.
void take_back(int fd, const char* path, dev_t device, ino_t inode) {
  const bool named = path[0] != '\0' && names_file(path, device, inode);
  if (fd >= 0) {
    empty_file(fd);
  } else if (named) {
    const int by_name = open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (by_name >= 0) {
      empty_file(by_name);
      close(by_name);
    }
  }
  if (named) {
    unlink(path);
  }
}

// Holds off every signal on this thread while the file's take-back is
// armed, disarmed or carried out, so that an ending handler never sees it
// half done. Helper threads take none of the signals sent to the process
// but the faults (see platform_thread).
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t saved_{};
};

void arm_take_back(const PlatformFile& file) {
  descriptor_to_take_back = static_cast<int>(file.handle);
  path_to_take_back[0] = '\0';
  if (file.removal_path.size() < PATH_MAX) {
    std::memcpy(path_to_take_back, file.removal_path.c_str(), file.removal_path.size() + 1);
  }
  device_to_take_back = static_cast<dev_t>(file.device);
  inode_to_take_back = static_cast<ino_t>(file.inode);
  take_back_armed.store(true);
}

void disarm_take_back() { take_back_armed.store(false); }

// The take-back of an open regular file, or of one whose close failed
// (is_open false), with the signals held.
void take_back_held(PlatformFile* file) {
  if (file->is_regular) {
    take_back(file->is_open ? static_cast<int>(file->handle) : -1, file->removal_path.c_str(),
              static_cast<dev_t>(file->device), static_cast<ino_t>(file->inode));
  }
  disarm_take_back();
  if (file->is_open) {
    file->is_open = false;
    close(static_cast<int>(file->handle));
  }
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

int platform_create_file(const char* path, PlatformFile* file, int* system_error) {
  // A new file is created with the signals held, so that it is armed for
  // its take-back before an ending can come. An existing one is opened as it
  // is, with the signals free: opening may wait as long as it takes (a pipe
  // for a reader, a file for another program's lease to end), and an ending
  // meanwhile must end the run and leave the file alone.
  std::optional<SignalsHeld> held;
  int fd = -1;
  struct stat info {};
  for (int attempt = 1;; ++attempt) {
    // Held, but never let go and taken again in between: a signal that
    // came meanwhile would be taken at that moment, with a file this open
    // may have created and not yet armed.
    if (!held) {
      held.emplace();
    }
    fd = open_retrying(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC);
    if (fd < 0 && errno == EEXIST) {
      // The name is taken. Only a dangling link, whose target this open
      // creates, keeps the signals held.
      struct stat existing {};
      if (stat(path, &existing) == 0) {
        held.reset();
      }
      fd = open_retrying(path, O_WRONLY | O_CREAT | O_CLOEXEC);
      if (!held) {
        held.emplace();
      }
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
    disarm_take_back();
    file->is_open = false;
    close_quietly(fd);
    return 0;
  }
  return 1;
}

namespace {

// No place given: the write goes at the file's current place.
constexpr int64_t AT_CURRENT_PLACE = -1;

// Writes all size bytes, at offset or at the current place, however many
// calls the system needs for them.
int write_whole(int fd, int64_t offset, const void* data, uint64_t size, int* system_error) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const size_t chunk = static_cast<size_t>(size < MAX_WRITE_CHUNK ? size : MAX_WRITE_CHUNK);
    const ssize_t written = offset == AT_CURRENT_PLACE
                                ? write(fd, bytes, chunk)
                                : pwrite(fd, bytes, chunk, static_cast<off_t>(offset));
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
    if (offset != AT_CURRENT_PLACE) {
      offset += written;
    }
  }
  return 1;
}

}  // namespace

int platform_write_file(const PlatformFile& file, const void* data, uint64_t size,
                        int* system_error) {
  return write_whole(static_cast<int>(file.handle), AT_CURRENT_PLACE, data, size, system_error);
}

int platform_write_file_at(const PlatformFile& file, uint64_t offset, const void* data,
                           uint64_t size, int* system_error) {
  return write_whole(static_cast<int>(file.handle), static_cast<int64_t>(offset), data, size,
                     system_error);
}

int platform_finish_file(PlatformFile* file, int* system_error) {
  const SignalsHeld held;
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
    // Through the keeper where there is one, or else by name.
    file->handle = keeper;
    file->is_open = keeper >= 0;
    take_back_held(file);
    return 0;
  }
  disarm_take_back();
  file->is_open = false;
  if (keeper >= 0) {
    close(keeper);  // the data went with the first close; the claim goes now
  }
  return 1;
}

void platform_take_back_file(PlatformFile* file) {
  // All of it while the file is still armed, so that an ending in between
  // finds it so.
  const SignalsHeld held;
  take_back_held(file);
}

void platform_take_back_on_ending() {
  if (take_back_armed.load()) {
    take_back(descriptor_to_take_back, path_to_take_back, device_to_take_back, inode_to_take_back);
  }
}

const char* platform_error_text(int system_error, char* text, size_t capacity) {
  // strerror gives the C library's own text; copied, so that the caller's
  // buffer holds it whatever the library does with its own.
  const char* const description = std::strerror(system_error);
  size_t length = std::strlen(description);
  if (capacity == 0) {
    return "";
  }
  if (length >= capacity) {
    length = capacity - 1;
  }
  std::memcpy(text, description, length);
  text[length] = '\0';
  return text;
}
