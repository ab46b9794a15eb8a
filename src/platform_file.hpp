// The few file operations the program takes from the operating system:
// create or truncate a file that others may read, write all of a block,
// close, and remove. Each returns 1 on success and 0 on failure, with the
// system's error code in *system_error.
#pragma once

#include <cstdint>
#include <string>

struct PlatformFile {
  intptr_t handle;
  // True when the path names an ordinary file on disk (not a device, pipe or
  // the like), so that removing a partly written one is safe.
  bool is_regular;
};

// Opens the path for writing, creating the file or truncating it to zero
// length, while letting other processes open it for reading.
int platform_create_file(const char* path, PlatformFile* file, int* system_error);

// Writes all size bytes, however many calls the system needs for them.
int platform_write_file(PlatformFile file, const void* data, uint64_t size, int* system_error);

// Closes the file. The handle is gone afterwards whatever the result.
int platform_close_file(PlatformFile file, int* system_error);

int platform_remove_file(const char* path, int* system_error);

// The system's own description of an error code, in one line.
std::string platform_error_text(int system_error);
