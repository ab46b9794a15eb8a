// The name by which the POSIX file layer removes a file that is not
// completed: the path it was opened by or, where that is a symbolic link,
// the name the link leads to. Found and checked without allocating, so that
// an ending handler can use it.
#pragma once

#include <sys/types.h>

// Whether path still names the file with this device and inode, so that
// removing it by name removes that file and no other (async-signal-safe).
bool names_file(const char* path, dev_t device, ino_t inode);

// Writes into name (PATH_MAX bytes) the name by which unlinking removes the
// ordinary file with this device and inode that path opened: the path
// itself or, where the path is a symbolic link (or a chain of them), the
// name the last link leads to, put together from the links' own texts
// rather than as an absolute path, which could pass PATH_MAX. Empty when
// that cannot be told for sure. Fixed buffers only: nothing is allocated.
void find_removal_name(const char* path, dev_t device, ino_t inode, char* name);
