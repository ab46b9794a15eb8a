// The few file operations the program takes from the operating system:
// create or truncate a file that others may read, write all of a block (in
// order, or at a place), and the file's two endings: finish it, or take it
// back. Functions that can fail return 1 on success and 0 on failure, with
// the system's error code in *system_error. One interface, one file per
// system: platform_file_posix.cpp and platform_file_windows.cpp.
//
// A file being written is claimed for its writer: a second writer is
// refused at once rather than writing over it. A file that is not
// completed is taken back: emptied, then removed where its name can be
// removed, so that no partial file stays behind under any name (at most an
// empty one). The layer decides that itself: a failed close takes the file
// back while it is still claimed, and an ending of the process (a signal,
// or on Windows a console control event or an unhandled exception) takes
// back the file that is open through platform_take_back_on_ending. That
// holds for one open file at a time: the program writes one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The error of a create that found the file claimed by another writer
// (another siren writing it); no system error has this code.
inline constexpr int FILE_CLAIMED_ERROR = -1;

struct PlatformFile {
  intptr_t handle = -1;
  // POSIX: a second descriptor of the same open, made as the file is
  // truncated, once its take-back is armed, that keeps the claim while the
  // close is checked (-1: none).
  intptr_t keeper = -1;
  bool is_open = false;
  // True when the file is an ordinary file on disk (not a device, pipe or
  // the like): it can be written at any place, and emptying and removing a
  // partly written one is safe.
  bool is_regular = false;
  // Windows: the name to remove the file by if it is not completed, the
  // file's final path in UTF-8; empty when there is no name that may be
  // removed. The POSIX layer keeps that name (the path it was opened by or,
  // where that is a symbolic link, the name the link leads to) in a fixed
  // buffer of its own, which its ending handler reads, so that finding it
  // allocates nothing; this stays empty there.
  std::string removal_path;
  // The file's identity (POSIX device and inode, Windows volume and file
  // index): it is taken back by name only while the name still leads to it.
  uint64_t device = 0;
  uint64_t inode = 0;
};

// Opens the path for writing while letting other processes open it for
// reading, claims it, and only then truncates it to zero length (creating
// the file if there is none). From then on until it is finished or taken
// back, an ending of the process takes it back. An existing file stays as
// it was when the open fails, waits and is interrupted, or finds the file
// claimed by another writer (*system_error FILE_CLAIMED_ERROR on POSIX; on
// Windows the sharing violation's own error, which any program holding the
// file open against this writer's share mode causes too).
int platform_create_file(const char* path, PlatformFile* file, int* system_error);

// Reserves the space of a regular file that will grow to size bytes, where
// the file system is one on which that makes the writing faster (its size
// stays as it is, growing as the bytes land); elsewhere, and where the file
// system cannot reserve, does nothing. 0 when the space is not there (no
// room, a quota): the run can then fail before it has computed anything.
int platform_reserve_file(const PlatformFile& file, uint64_t size, int* system_error);

// The boundaries the file's writes should begin and end on, in bytes: the
// system's page size for a regular file, where a write that covers whole
// pages saves the system the work of merging partial ones; 1 for a device
// or pipe, whose reader should get every byte as soon as it is there.
uint32_t platform_write_alignment(const PlatformFile& file);

// Writes all size bytes at the file's current place, however many calls
// the system needs for them.
int platform_write_file(const PlatformFile& file, const void* data, uint64_t size,
                        int* system_error);

// Writes all first_size bytes of first, then all second_size bytes of
// second, at the file's current place, in as few calls as the system
// allows (one gathered write, where nothing is cut short).
int platform_write_file_pair(const PlatformFile& file, const void* first, uint64_t first_size,
                             const void* second, uint64_t second_size, int* system_error);

// Writes all size bytes at offset, leaving the current place for the
// sequential writes alone where the system can (POSIX); only for a regular
// file, and only as its last write (on Windows the place moves).
int platform_write_file_at(const PlatformFile& file, uint64_t offset, const void* data,
                           uint64_t size, int* system_error);

// Closes a completed file. When the close fails, the file is taken back
// before another writer can claim it, and 0 is returned.
int platform_finish_file(PlatformFile* file, int* system_error);

// Takes back a file that was not completed: empties an ordinary file,
// removes it by name where that still leads to it and can be removed, and
// closes it. A device or pipe is only closed, a link never removed. Best
// effort: what cannot be done is left.
void platform_take_back_file(PlatformFile* file);

// For the ending handlers (platform_endings), on every thread an ending
// reaches, first: from now on no write of this run reaches the file (a
// write about to begin holds its thread until the process has ended), and
// a write this thread had under way, interrupted by the handler, counts as
// ended. Only async-signal-safe calls.
void platform_stop_file_on_ending();

// Takes back the file that is open, if any, as the process ends, for the
// first ending handler: stops the file as above, waits for a write under
// way on another thread to end, then empties and removes the file. Only
// async-signal-safe calls on POSIX; on Windows, where the ending may come on
// any thread, the same, and the file layer is held off from then on, so that
// the program cannot go on to finish the file. The file stays open; the
// process is about to end.
void platform_take_back_on_ending();

// The system's own description of an error code, in one line, written into
// text (at most capacity bytes with the terminating null): the failure
// messages are put together without allocating.
const char* platform_error_text(int system_error, char* text, size_t capacity);
