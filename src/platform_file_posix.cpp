// The file layer over POSIX: open, claim, truncate, reserve, write, and the
// two endings, finish and take back (see platform_file.hpp).
#include "platform_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstring>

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

// The faults a thread raises itself. They stay open while the layer holds
// the other signals off, so that a fault in the layer is still handled (a
// fault that is held off ends the process at once, with no handler).
constexpr int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS};

// Whether path still names the file with this device and inode, so that
// removing it by name removes that file and no other (async-signal-safe).
bool names_file(const char* path, dev_t device, ino_t inode) {
  struct stat named {};
  return lstat(path, &named) == 0 && named.st_dev == device && named.st_ino == inode;
}

// The file that an ending of the process must take back, if any (one at a
// time): the ending handler may run at any moment, on any thread, so the
// descriptor, the name to remove it by (empty where there is none) and the
// file's identity lie in fixed places, written before the flag is set and
// left alone while it is. The name is kept here rather than in the
// PlatformFile, so that finding it allocates nothing.
std::atomic<int> descriptor_to_take_back{-1};
char path_to_take_back[PATH_MAX];
dev_t device_to_take_back;
ino_t inode_to_take_back;
std::atomic<bool> take_back_armed{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the ending handler reads the flag");

// Once an ending has begun, no write of the run may reach the file: the
// writer marks each step on the armed file (a write, the create's arming,
// the finish) as under way, and the ending handler, on another thread,
// waits for a step under way to end before it takes the file back, while
// a step that would begin after the ending holds its thread until the
// process ends. A handler that interrupts the step on its own thread does
// not wait for it: that step goes no further.
std::atomic<bool> ending_begun{false};
std::atomic<bool> step_under_way{false};
thread_local std::atomic<bool> this_thread_steps{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the ending handler reads the marks");

// The process is ending on another thread, which takes the file back and
// ends it: this thread waits for that, doing nothing more.
[[noreturn]] void hold_until_the_process_ends() {
  for (;;) {
    pause();
  }
}

void begin_step() {
  this_thread_steps.store(true);
  step_under_way.store(true);
  if (ending_begun.load()) {
    step_under_way.store(false);
    hold_until_the_process_ends();
  }
}

void end_step() {
  step_under_way.store(false);
  this_thread_steps.store(false);
}

// One step on an armed file, for as long as the object lives (a write).
// Only the writer's thread takes steps, one at a time.
class StepOnFile {
 public:
  explicit StepOnFile(bool armed) : marked_(armed) {
    if (marked_) {
      begin_step();
    }
  }
  ~StepOnFile() {
    if (marked_) {
      end_step();
    }
  }
  StepOnFile(const StepOnFile&) = delete;
  StepOnFile& operator=(const StepOnFile&) = delete;

 private:
  const bool marked_;
};

// A step on the file with every signal but the faults held off on this
// thread: while the file's take-back is armed, disarmed or carried out, and
// from the moment a new file is created until it is armed, so that neither
// an ending handler on this thread nor one on another sees it half done.
// Can be let go of for an open that may wait, and held again.
class HeldStep {
 public:
  HeldStep() { hold(); }
  ~HeldStep() { let_go(); }
  HeldStep(const HeldStep&) = delete;
  HeldStep& operator=(const HeldStep&) = delete;

  void hold() {
    if (held_) {
      return;
    }
    sigset_t all;
    sigfillset(&all);
    for (const int fault : FAULT_SIGNALS) {
      sigdelset(&all, fault);
    }
    pthread_sigmask(SIG_BLOCK, &all, &saved_);
    held_ = true;
    begin_step();
  }
  void let_go() {
    if (!held_) {
      return;
    }
    end_step();
    held_ = false;
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }

 private:
  bool held_ = false;
  sigset_t saved_{};
};

// Best effort, where the caller can do nothing more about a failure: what
// cannot be emptied is still removed where it can be (async-signal-safe).
bool empty_file(int fd) { return ftruncate(fd, 0) == 0; }

// Takes a file back: empties it, through fd where it is open (fd >= 0) or
// else by its name, as long as the name still leads to it, so that another
// hard link or a name that cannot be removed keeps nothing of it; then
// removes the name. Only async-signal-safe calls: lstat, open, ftruncate,
// close and unlink.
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

void arm_take_back(const PlatformFile& file) {
  descriptor_to_take_back = static_cast<int>(file.handle);
  device_to_take_back = static_cast<dev_t>(file.device);
  inode_to_take_back = static_cast<ino_t>(file.inode);
  take_back_armed.store(true);
}

void disarm_take_back() { take_back_armed.store(false); }

void close_quietly(int fd) {
  const int saved = errno;
  close(fd);
  errno = saved;
}

// The take-back of a regular file, through its descriptor while it is open
// and else by name; with the signals held. The keeper goes last: while it
// is open, the file is still this run's alone.
void take_back_held(PlatformFile* file) {
  if (file->is_regular) {
    take_back(file->is_open ? static_cast<int>(file->handle) : -1, path_to_take_back,
              static_cast<dev_t>(file->device), static_cast<ino_t>(file->inode));
  }
  disarm_take_back();
  if (file->is_open) {
    file->is_open = false;
    close(static_cast<int>(file->handle));
  }
  if (file->keeper >= 0) {
    close(static_cast<int>(file->keeper));
    file->keeper = -1;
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

// Writes into path_to_take_back the name by which unlinking removes the
// ordinary file opened by path (as fstat described it): the path itself
// or, where the path is a symbolic link (or a chain of them), the name the
// last link leads to, put together from the links' own texts rather than
// as an absolute path, which could pass PATH_MAX. Empty when that cannot
// be told for sure. Fixed buffers only: nothing is allocated.
void find_removal_path(const char* path, const struct stat& opened) {
  static char target[PATH_MAX];
  char* const name = path_to_take_back;
  name[0] = '\0';
  const size_t path_length = std::strlen(path);
  if (path_length >= PATH_MAX) {
    return;
  }
  std::memcpy(name, path, path_length + 1);
  for (int links = 0; links <= MAX_LINKS_FOLLOWED; ++links) {
    struct stat named {};
    if (lstat(name, &named) != 0) {
      break;
    }
    if (!S_ISLNK(named.st_mode)) {
      if (named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
        return;
      }
      break;
    }
    const ssize_t length = readlink(name, target, sizeof target);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof target) {
      break;
    }
    // A relative target is relative to the directory that holds the link.
    const char* const slash = std::strrchr(name, '/');
    const size_t directory =
        target[0] == '/' || slash == nullptr ? 0 : static_cast<size_t>(slash - name) + 1;
    if (directory + static_cast<size_t>(length) >= PATH_MAX) {
      break;
    }
    std::memcpy(name + directory, target, static_cast<size_t>(length));
    name[directory + static_cast<size_t>(length)] = '\0';
  }
  name[0] = '\0';
}

// Opens the path for writing, creating the file where there is none, with
// the caller's step held. A new file is created held, so that it is armed
// for its take-back before an ending can come. An existing one is opened as
// it is, with the step let go: opening may wait as long as it takes (a pipe
// for a reader, a file for another program's lease to end), and an ending
// meanwhile must end the run and leave the file alone. Sets *created when
// this open made the file.
int open_for_writing(const char* path, HeldStep& step, bool* created) {
  int fd = open_retrying(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC);
  *created = fd >= 0;
  if (fd >= 0 || errno != EEXIST) {
    return fd;
  }
  // The name is taken. Only a dangling link, whose target this open
  // creates, keeps the step held all through.
  struct stat existing {};
  const bool exists = stat(path, &existing) == 0 || errno != ENOENT;
  if (exists) {
    step.let_go();
  }
  fd = open_retrying(path, O_WRONLY | O_CREAT | O_CLOEXEC);
  const int saved = errno;
  step.hold();
  errno = saved;
  *created = !exists && fd >= 0;
  return fd;
}

// The regular file opened as fd, claimed and still the one that path
// leads to (another writer may have given up on it and removed it, or
// another file taken its name, between the open and the claim): 1; 0 with
// *system_error where it is another writer's; -1 where it must be opened
// again.
int claim_opened(const char* path, int fd, const struct stat& info, int* system_error) {
  if (claim_file(fd) == Claim::HELD_BY_ANOTHER) {
    // Another writer's file, even one this open has just created: its own.
    *system_error = FILE_CLAIMED_ERROR;
    return 0;
  }
  struct stat named {};
  if (stat(path, &named) == 0 && named.st_dev == info.st_dev && named.st_ino == info.st_ino) {
    return 1;
  }
  return -1;
}

// The file's take-back armed, a keeper of its claim made (see
// platform_finish_file) and the file truncated, with the step held.
// A file this run created and cannot truncate, or whose claim cannot be
// kept, is taken back; an existing one is left as it was, nothing having
// been written to it yet.
int arm_and_truncate(PlatformFile* file, bool created, int* system_error) {
  arm_take_back(*file);
  const int fd = static_cast<int>(file->handle);
  file->keeper = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (file->keeper >= 0 && ftruncate(fd, 0) == 0) {
    return 1;
  }
  *system_error = errno;
  if (created) {
    take_back_held(file);
  } else {
    disarm_take_back();
    file->is_open = false;
    close_quietly(fd);
    if (file->keeper >= 0) {
      close_quietly(static_cast<int>(file->keeper));
      file->keeper = -1;
    }
  }
  return 0;
}

}  // namespace

int platform_create_file(const char* path, PlatformFile* file, int* system_error) {
  // Held from the first open to the truncation but while an existing file
  // is opened (see open_for_writing).
  HeldStep step;
  int fd = -1;
  bool created = false;
  struct stat info {};
  for (int attempt = 1;; ++attempt) {
    fd = open_for_writing(path, step, &created);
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
    const int claimed = claim_opened(path, fd, info, system_error);
    if (claimed == 1) {
      break;
    }
    close_quietly(fd);
    if (claimed == 0) {
      return 0;
    }
    if (attempt == MAX_OPEN_ATTEMPTS) {
      *system_error = FILE_CLAIMED_ERROR;  // other writers keep changing it
      return 0;
    }
  }
  file->handle = fd;
  file->keeper = -1;
  file->is_open = true;
  file->is_regular = S_ISREG(info.st_mode);
  file->device = info.st_dev;
  file->inode = info.st_ino;
  if (!file->is_regular) {
    return 1;
  }
  find_removal_path(path, info);
  return arm_and_truncate(file, created, system_error);
}

namespace {

// The file systems where reserving a file's space before writing it pays,
// by their magic numbers (statfs's f_type): ext4, with which ext2 and ext3
// share theirs. On XFS, btrfs and tmpfs it costs or gains nothing ("Reserving
// the space, by file system" in docs/performance.md).
constexpr unsigned long RESERVING_FILE_SYSTEMS[] = {0xEF53};

bool reserving_pays(int fd) {
#if defined(__linux__)
  struct statfs system {};
  if (fstatfs(fd, &system) != 0) {
    return false;
  }
  for (const unsigned long magic : RESERVING_FILE_SYSTEMS) {
    if (static_cast<unsigned long>(system.f_type) == magic) {
      return true;
    }
  }
#else
  static_cast<void>(fd);
#endif
  return false;
}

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

int platform_reserve_file(const PlatformFile& file, uint64_t size, int* system_error) {
#if defined(__linux__)
  if (!file.is_regular || size == 0 || !reserving_pays(static_cast<int>(file.handle))) {
    return 1;
  }
  const StepOnFile step(true);
  int reserved;
  do {
    // The size stays as it is: it grows only as the bytes land.
    reserved =
        fallocate(static_cast<int>(file.handle), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
  } while (reserved != 0 && errno == EINTR);
  if (reserved == 0 || errno == EOPNOTSUPP || errno == ENOSYS) {
    return 1;  // reserved, or the file system cannot: written as it comes
  }
  *system_error = errno;
  return 0;
#else
  static_cast<void>(file);
  static_cast<void>(size);
  static_cast<void>(system_error);
  return 1;
#endif
}

uint32_t platform_write_alignment(const PlatformFile& file) {
  if (!file.is_regular) {
    return 1;
  }
  const long page = sysconf(_SC_PAGESIZE);
  return page > 1 && page <= (long{1} << 20) ? static_cast<uint32_t>(page) : 4096;
}

int platform_write_file(const PlatformFile& file, const void* data, uint64_t size,
                        int* system_error) {
  const StepOnFile step(file.is_regular);
  return write_whole(static_cast<int>(file.handle), AT_CURRENT_PLACE, data, size, system_error);
}

int platform_write_file_pair(const PlatformFile& file, const void* first, uint64_t first_size,
                             const void* second, uint64_t second_size, int* system_error) {
  const StepOnFile step(file.is_regular);
  const auto fd = static_cast<int>(file.handle);
  const auto* first_bytes = static_cast<const unsigned char*>(first);
  // One gathered write while the first part is not all written; what is
  // left of the second then goes as any write does.
  while (first_size > 0) {
    struct iovec parts[2] = {
        {const_cast<unsigned char*>(first_bytes), static_cast<size_t>(first_size)},
        {const_cast<void*>(second),
         static_cast<size_t>(second_size < MAX_WRITE_CHUNK ? second_size : MAX_WRITE_CHUNK)}};
    const ssize_t written = writev(fd, parts, 2);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      *system_error = written < 0 ? errno : ENOSPC;
      return 0;
    }
    const auto count = static_cast<uint64_t>(written);
    if (count < first_size) {
      first_bytes += count;
      first_size -= count;
      continue;
    }
    second = static_cast<const unsigned char*>(second) + (count - first_size);
    second_size -= count - first_size;
    first_size = 0;
  }
  return write_whole(fd, AT_CURRENT_PLACE, second, second_size, system_error);
}

int platform_write_file_at(const PlatformFile& file, uint64_t offset, const void* data,
                           uint64_t size, int* system_error) {
  const StepOnFile step(file.is_regular);
  return write_whole(static_cast<int>(file.handle), static_cast<int64_t>(offset), data, size,
                     system_error);
}

int platform_finish_file(PlatformFile* file, int* system_error) {
  const HeldStep step;
  const auto fd = static_cast<int>(file->handle);
  // The claim lasts as long as some descriptor of this open does: the
  // keeper, made when the file was armed, keeps it while the close is
  // checked, so that a file whose close fails (a network file system's
  // flush, say) is still this run's alone when it is taken back, and no
  // other run can have started on it. Never retried: after an interrupted
  // close the descriptor is already gone on Linux and may belong to
  // another file by the time of a second try. An ending meanwhile takes the
  // file back through the keeper.
  if (file->keeper >= 0) {
    descriptor_to_take_back.store(static_cast<int>(file->keeper));
  }
  if (close(fd) != 0) {
    *system_error = errno;
    // Through the keeper where there is one, or else by name.
    file->handle = file->keeper;
    file->is_open = file->keeper >= 0;
    file->keeper = -1;
    take_back_held(file);
    return 0;
  }
  disarm_take_back();
  file->is_open = false;
  if (file->keeper >= 0) {
    close(static_cast<int>(file->keeper));  // the data went with the first close
    file->keeper = -1;
  }
  return 1;
}

void platform_take_back_file(PlatformFile* file) {
  // All of it while the file is still armed, so that an ending in between
  // finds it so.
  const HeldStep step;
  take_back_held(file);
}

void platform_stop_file_on_ending() {
  ending_begun.store(true);
  if (this_thread_steps.load()) {
    step_under_way.store(false);  // interrupted by the handler for good
  }
}

void platform_take_back_on_ending() {
  platform_stop_file_on_ending();
  // A step under way on another thread ends first.
  while (step_under_way.load()) {
  }
  if (take_back_armed.load()) {
    take_back(descriptor_to_take_back.load(), path_to_take_back, device_to_take_back,
              inode_to_take_back);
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
