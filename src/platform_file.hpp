// The few file operations the program takes from the operating system:
// create or truncate a file that others may read, write all of a block,
// close, and take back a file that was not completed. Functions that can
// fail return 1 on success and 0 on failure, with the system's error code
// in *system_error.
//
// A file being written is claimed for its writer: a second writer is
// refused at once rather than writing over it. A file that is not
// completed is emptied, then removed where its name can be removed, so
// that no partial file stays behind under any name (at most an empty one).
// Once the program has called platform_prepare_process, an interruption
// (SIGINT, SIGTERM or SIGHUP; on Windows Ctrl+C, Ctrl+Break or closing the
// console) while a file is open takes it back in the same way, then ends
// the process as the signal would have. That holds for one open file at a
// time: the program writes one.
#pragma once

#include <cstdint>
#include <string>

// The error of a create that found the file claimed by another writer
// (another siren writing it); no system error has this code.
inline constexpr int FILE_CLAIMED_ERROR = -1;

struct PlatformFile {
  intptr_t handle = -1;
  bool is_open = false;
  // True when the file is an ordinary file on disk (not a device, pipe or
  // the like), so that emptying and removing a partly written one is safe.
  bool is_regular = false;
  // The name to remove the file by if it is not completed: the path it was
  // opened by or, where that is a symbolic link, the name the link leads
  // to (on Windows the file's final path, in UTF-8). Empty when there is no
  // name that may be removed.
  std::string removal_path;
  // The file's identity (POSIX device and inode, Windows volume and file
  // index): it is removed by name only while the name still leads to it.
  uint64_t device = 0;
  uint64_t inode = 0;
};

// Sets up, once and before any file is created, how the process meets
// signals: the interruptions above take back the open file; a pipe whose
// reader has gone and a file size limit make a write fail (EPIPE, EFBIG)
// instead of ending the process. This changes process-wide state, so only
// the program's main calls it.
void platform_prepare_process();

// Opens the path for writing while letting other processes open it for
// reading, claims it, and only then truncates it to zero length (creating
// the file if there is none). An existing file stays as it was when the
// open fails, waits and is interrupted, or finds the file claimed by
// another writer (*system_error FILE_CLAIMED_ERROR).
int platform_create_file(const char* path, PlatformFile* file, int* system_error);

// Writes all size bytes, however many calls the system needs for them.
int platform_write_file(const PlatformFile& file, const void* data, uint64_t size,
                        int* system_error);

// Closes the file. When the close fails, an ordinary file may stay open
// through another handle (is_open says so), claimed as before, so that
// platform_remove_file can take it back before another run can claim it.
int platform_close_file(PlatformFile* file, int* system_error);

// Takes back an ordinary file that was not completed: empties it, removes
// it by name where that still leads to it and can be removed, and closes
// it. A device or pipe is only closed, a link never removed. Best effort:
// what cannot be done is left.
void platform_remove_file(PlatformFile* file);

// The system's own description of an error code, in one line.
std::string platform_error_text(int system_error);
