// Loaded into the program by a program test (LD_PRELOAD): the first close
// of a descriptor of a file named sirene.wav fails with EIO after closing
// it, as a close whose flush fails does. At that moment it checks whether
// the file is still claimed, by opening it anew and asking for the same
// lock the program takes, and says on standard error what it found.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

bool failed_once = false;

bool is_output_file(int fd) {
  char link[64];
  char target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, target, sizeof target - 1);
  if (length <= 0) {
    return false;
  }
  target[length] = '\0';
  const char* const name = std::strrchr(target, '/');
  return name != nullptr && std::strcmp(name + 1, "sirene.wav") == 0;
}

}  // namespace

extern "C" int close(int fd) {
  using CloseFunction = int (*)(int);
  static const auto real_close = reinterpret_cast<CloseFunction>(dlsym(RTLD_NEXT, "close"));
  if (failed_once || !is_output_file(fd)) {
    return real_close(fd);
  }
  failed_once = true;
  real_close(fd);
  const int other = open("sirene.wav", O_WRONLY | O_CLOEXEC);
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  const bool free_to_claim = other >= 0 && fcntl(other, F_OFD_SETLK, &whole) == 0;
  if (other >= 0) {
    real_close(other);
  }
  std::fputs(free_to_claim ? "failing_close: free to claim\n" : "failing_close: still claimed\n",
             stderr);
  errno = EIO;
  return -1;
}
