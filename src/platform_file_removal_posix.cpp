// The removal name of the POSIX file layer (see
// platform_file_removal_posix.hpp).
#include "platform_file_removal_posix.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {

// Symbolic links followed, at most, to find the file a name leads to (as
// many as Linux follows in one path).
constexpr int MAX_LINKS_FOLLOWED = 40;

}  // namespace

bool names_file(const char* path, dev_t device, ino_t inode) {
  struct stat named {};
  return lstat(path, &named) == 0 && named.st_dev == device && named.st_ino == inode;
}

void find_removal_name(const char* path, dev_t device, ino_t inode, char* name) {
  // Not on the stack, which may be small; the layer creates one file at a
  // time.
  static char target[PATH_MAX];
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
      if (named.st_dev == device && named.st_ino == inode) {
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
