// The few file operations the program takes from the operating system:
// create or truncate a file that others may read, write all of a block,
// close, and remove a file that was not completed. Functions that can fail
// return 1 on success and 0 on failure, with the system's error code in
// *system_error.
//
// While a file is open, an interruption (SIGINT, SIGTERM or SIGHUP; on
// Windows Ctrl+C, Ctrl+Break or closing the console) removes it, as a
// failure would, and then ends the process as the signal would have. That
// holds for one open file at a time: the program writes one. A file size
// limit makes a write fail (EFBIG) instead of ending the process.
#pragma once

#include <cstdint>
#include <string>

struct PlatformFile {
  intptr_t handle = -1;
  bool is_open = false;
  // True when the file is an ordinary file on disk (not a device, pipe or
  // the like), so that removing a partly written one is safe.
  bool is_regular = false;
  // The ordinary file to remove if it is not completed: the path it was
  // opened by or, where that is a symbolic link, the file the link points
  // to. Empty when there is nothing that may be removed.
  std::string removal_path;
  // The file's identity where the system has one (POSIX device and inode):
  // it is removed by name only while the name still leads to it.
  uint64_t device = 0;
  uint64_t inode = 0;
};

// Opens the path for writing, creating the file or truncating it to zero
// length, while letting other processes open it for reading.
int platform_create_file(const char* path, PlatformFile* file, int* system_error);

// Writes all size bytes, however many calls the system needs for them.
int platform_write_file(const PlatformFile& file, const void* data, uint64_t size,
                        int* system_error);

// Closes the file, which then stays whatever the result: the handle is gone
// afterwards either way.
int platform_close_file(PlatformFile* file, int* system_error);

// Removes an ordinary file that was not completed (closing it first if it
// is still open); a device, pipe or link is left alone. Best effort: a
// removal that fails leaves the file.
void platform_remove_file(PlatformFile* file);

// The system's own description of an error code, in one line.
std::string platform_error_text(int system_error);
