// The file layer over POSIX: the create in its three steps (open, claim,
// truncate), reserve, write, and the two endings, finish and take back (see
// platform_file.hpp). What it shares with the ending handlers is in
// platform_file_ending_posix.cpp, the name it removes a file by in
// platform_file_removal_posix.cpp.
#include "platform_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <cstring>

#include "platform_file_ending_posix.hpp"

// Large files on 32-bit systems: the longest run writes 4.3 GB.
static_assert(sizeof(off_t) == 8, "files past 2 GiB need 64-bit file offsets");

namespace {

// Linux moves at most 0x7ffff000 bytes per write(); asking for no more than
// 1 GiB at a time keeps every count well within ssize_t on any system.
constexpr uint64_t MAX_WRITE_CHUNK = uint64_t{1} << 30;

// Opens of the file, at most, while it keeps being removed or replaced
// between opening and claiming it.
constexpr int MAX_OPEN_ATTEMPTS = 8;

void close_quietly(int fd) {
  const int saved = errno;
  close(fd);
  errno = saved;
}

// Closes the file's descriptor, where it is open, then its keeper, if
// any: the keeper last, as while it is open the file is still this run's
// alone.
void close_descriptors(PlatformFile* file) {
  if (file->is_open) {
    file->is_open = false;
    close_quietly(static_cast<int>(file->handle));
  }
  if (file->keeper >= 0) {
    close_quietly(static_cast<int>(file->keeper));
    file->keeper = -1;
  }
}

// The take-back of a regular file, through its descriptor while it is open
// and else by name, with a step held (HeldStep); then its descriptors
// closed.
void take_back_held(PlatformFile* file) {
  if (file->is_regular) {
    take_back(file->is_open ? static_cast<int>(file->handle) : -1, static_cast<dev_t>(file->device),
              static_cast<ino_t>(file->inode));
  }
  disarm_take_back();
  close_descriptors(file);
}

int open_retrying(const char* path, int flags) {
  int fd;
  do {
    fd = open(path, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

enum class Lock { TAKEN, HELD_BY_ANOTHER, NO_LOCKS };

// Locks the whole file for this writer with an exclusive advisory lock,
// without waiting for it: an open-file-description lock where the system
// has them (it conflicts with every other writer's, in this process or
// another, and goes with the last descriptor of this open), flock
// elsewhere.
Lock lock_whole_file(int fd) {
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
    return Lock::TAKEN;
  }
  return errno == EAGAIN || errno == EACCES || errno == EWOULDBLOCK ? Lock::HELD_BY_ANOTHER
                                                                    : Lock::NO_LOCKS;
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

// A file as the open step left it: its descriptor, whether this open made
// it, and what it is.
struct OpenedFile {
  int fd = -1;
  bool created = false;
  struct stat info {};
};

// The create's first step, open: the path opened for writing (see
// open_for_writing) and the file it leads to described. 0 with
// *system_error where either fails, nothing left open.
int open_file(const char* path, HeldStep& step, OpenedFile* opened, int* system_error) {
  opened->fd = open_for_writing(path, step, &opened->created);
  if (opened->fd < 0) {
    *system_error = errno;
    return 0;
  }
  if (fstat(opened->fd, &opened->info) != 0) {
    *system_error = errno;
    close_quietly(opened->fd);
    return 0;
  }
  return 1;
}

enum class Claim { OURS, ANOTHER_WRITER, OPEN_AGAIN };

// The create's second step, claim: the regular file opened locked for this
// writer, and still the one the path leads to (another writer may have
// given up on it and removed it, or another file taken its name, between
// the open and the claim: then it must be opened again). A file another
// writer holds is refused, even one this open has just created: it is that
// writer's own. A device or pipe needs no claim, and where the file system
// keeps no locks the run goes on unclaimed.
Claim claim_file(const char* path, const OpenedFile& opened) {
  if (!S_ISREG(opened.info.st_mode)) {
    return Claim::OURS;
  }
  if (lock_whole_file(opened.fd) == Lock::HELD_BY_ANOTHER) {
    return Claim::ANOTHER_WRITER;
  }
  struct stat named {};
  if (stat(path, &named) == 0 && named.st_dev == opened.info.st_dev &&
      named.st_ino == opened.info.st_ino) {
    return Claim::OURS;
  }
  return Claim::OPEN_AGAIN;
}

// The create's last step, truncate, for a regular file, with the step
// held: the file's take-back armed, a keeper of its claim made (see
// platform_finish_file), then the file truncated. A file this run created
// and cannot truncate, or whose claim cannot be kept, is taken back; an
// existing one is left as it was, nothing having been written to it yet.
// A device or pipe is not truncated, and never taken back.
int truncate_file(const char* path, PlatformFile* file, bool created, int* system_error) {
  if (!file->is_regular) {
    return 1;
  }
  arm_take_back(*file, path);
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
    close_descriptors(file);
  }
  return 0;
}

}  // namespace

int platform_create_file(const char* path, PlatformFile* file, int* system_error) {
  // Held from the first open to the truncation but while an existing file
  // is opened (see open_for_writing).
  HeldStep step;
  OpenedFile opened;
  for (int attempt = 1;; ++attempt) {
    if (!open_file(path, step, &opened, system_error)) {
      return 0;
    }
    const Claim claim = claim_file(path, opened);
    if (claim == Claim::OURS) {
      break;
    }
    close_quietly(opened.fd);
    // Opened again only so often: other writers may keep changing it.
    if (claim == Claim::ANOTHER_WRITER || attempt == MAX_OPEN_ATTEMPTS) {
      *system_error = FILE_CLAIMED_ERROR;
      return 0;
    }
  }
  file->handle = opened.fd;
  file->keeper = -1;
  file->is_open = true;
  file->is_regular = S_ISREG(opened.info.st_mode);
  file->device = opened.info.st_dev;
  file->inode = opened.info.st_ino;
  return truncate_file(path, file, opened.created, system_error);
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

// The page size where the system tells none, or one that cannot be right:
// 4 KiB, the smallest page there is, on whose boundaries every larger one
// begins and ends too.
constexpr uint32_t FALLBACK_PAGE_BYTES = 4096;
// The largest page size taken as told: base pages are 4 to 64 KiB on the
// systems there are, so a larger figure is taken for a wrong one.
constexpr long LARGEST_PAGE_BYTES = long{1} << 20;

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
  return page > 1 && page <= LARGEST_PAGE_BYTES ? static_cast<uint32_t>(page) : FALLBACK_PAGE_BYTES;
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
    take_back_through(static_cast<int>(file->keeper));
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
  // Only the keeper is left: the data went with the first close.
  file->is_open = false;
  close_descriptors(file);
  return 1;
}

void platform_take_back_file(PlatformFile* file) {
  // All of it with a step held; the file is disarmed only once it has been
  // emptied and removed, so that a fault in between still has it taken back.
  const HeldStep step;
  take_back_held(file);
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
