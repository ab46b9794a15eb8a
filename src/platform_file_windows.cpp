// The file layer over Win32: open, claim (by sharing), truncate, write,
// and the two endings, finish and take back (see platform_file.hpp).
#include "platform_file.hpp"

#include <windows.h>

#include <cstdio>
#include <vector>

namespace {

// WriteFile takes a 32-bit count; 1 GiB per call stays well inside it.
constexpr uint64_t MAX_WRITE_CHUNK = uint64_t{1} << 30;

HANDLE handle_of(const PlatformFile& file) { return reinterpret_cast<HANDLE>(file.handle); }

int last_error() { return static_cast<int>(GetLastError()); }

// Marks an open file to be deleted when its last handle closes: the file
// the handle refers to, so through a link the target, never the link. Needs
// DELETE access.
bool mark_for_deletion(HANDLE handle) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                    sizeof disposition) != 0;
}

bool empty_file(HANDLE handle) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = 0;
  return SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end) != 0;
}

// The file's identity: its volume and its index on that volume.
bool identity_of(HANDLE handle, uint64_t* volume, uint64_t* index) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(handle, &information)) {
    return false;
  }
  *volume = information.dwVolumeSerialNumber;
  *index = uint64_t{information.nFileIndexHigh} << 32 | information.nFileIndexLow;
  return true;
}

std::string utf8_of(const std::wstring& text) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string converted(static_cast<size_t>(length > 0 ? length : 0), '\0');
  if (length > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), converted.data(),
                        length, nullptr, nullptr);
  }
  return converted;
}

std::wstring wide_of(const std::string& text) {
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring converted(static_cast<size_t>(length > 0 ? length : 0), L'\0');
  if (length > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), converted.data(),
                        length);
  }
  return converted;
}

// The file's final path, of any length (in the \\?\ form, which is not
// limited to MAX_PATH); empty if the system cannot tell it.
std::wstring final_path_of(HANDLE handle) {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD length =
        GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), 0);
    if (length == 0) {
      return {};
    }
    if (length < path.size()) {
      return std::wstring(path.data(), length);
    }
    path.resize(length + 1);  // the length asked for, with its terminating null
  }
}

// Takes back by name the file at path, if the path still leads to the
// file with this identity: through a handle of its own, so that nothing can
// come between the check and the taking back, it is emptied and marked for
// deletion. Where another program's handle shares no deletion, it is only
// emptied.
void take_back_by_name(const std::wstring& path, uint64_t volume, uint64_t index) {
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES, share,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    handle = CreateFileW(path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, share, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  }
  if (handle == INVALID_HANDLE_VALUE) {
    return;
  }
  uint64_t named_volume = 0;
  uint64_t named_index = 0;
  if (identity_of(handle, &named_volume, &named_index) && named_volume == volume &&
      named_index == index) {
    empty_file(handle);
    mark_for_deletion(handle);
  }
  CloseHandle(handle);
}

// The open file that an ending of the process must take back, if any (one
// at a time). The console's control handler runs on a thread of its own;
// the lock keeps the handle from being closed while the handler deals with
// it, and holds the handler off while the file is armed.
SRWLOCK take_back_lock = SRWLOCK_INIT;
HANDLE file_to_take_back = nullptr;

// Stops watching the file and closes its handle, so that the handler never
// deals with a closed handle.
BOOL close_watched(HANDLE handle) {
  AcquireSRWLockExclusive(&take_back_lock);
  if (file_to_take_back == handle) {
    file_to_take_back = nullptr;
  }
  const BOOL closed = CloseHandle(handle);
  ReleaseSRWLockExclusive(&take_back_lock);
  return closed;
}

HANDLE open_for_writing(const char* path, DWORD access) {
  // OPEN_ALWAYS: an existing file is not truncated yet (see below).
  return CreateFileA(path, access, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

}  // namespace

int platform_create_file(const char* path, PlatformFile* file, int* system_error) {
  // DELETE access lets a file that is not completed be deleted through its
  // handle. Where it is not granted, or another program has the file open
  // without sharing deletion, the file is opened without it, as a plain
  // write would be. Sharing reading only keeps a second writer out.
  HANDLE handle = open_for_writing(path, GENERIC_WRITE | DELETE);
  if (handle == INVALID_HANDLE_VALUE &&
      (GetLastError() == ERROR_ACCESS_DENIED || GetLastError() == ERROR_SHARING_VIOLATION)) {
    handle = open_for_writing(path, GENERIC_WRITE);
  }
  if (handle == INVALID_HANDLE_VALUE) {
    *system_error = last_error();
    return 0;
  }
  file->handle = reinterpret_cast<intptr_t>(handle);
  file->is_open = true;
  file->is_regular = GetFileType(handle) == FILE_TYPE_DISK;
  file->removal_path.clear();
  if (!file->is_regular) {
    return 1;
  }
  if (identity_of(handle, &file->device, &file->inode)) {
    file->removal_path = utf8_of(final_path_of(handle));
  }
  // Armed first, then truncated, with the handler held off in between: an
  // ending finds the file either as it was or armed.
  AcquireSRWLockExclusive(&take_back_lock);
  file_to_take_back = handle;
  const bool emptied = empty_file(handle);
  if (!emptied) {
    *system_error = last_error();
    file_to_take_back = nullptr;
    CloseHandle(handle);
    file->is_open = false;
  }
  ReleaseSRWLockExclusive(&take_back_lock);
  return emptied ? 1 : 0;
}

int platform_write_file(const PlatformFile& file, const void* data, uint64_t size,
                        int* system_error) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const auto chunk = static_cast<DWORD>(size < MAX_WRITE_CHUNK ? size : MAX_WRITE_CHUNK);
    DWORD written = 0;
    // Each write holds the console handler off (shared, as the handler takes
    // the lock alone): a write still under way when it empties the file
    // would otherwise lengthen it again.
    AcquireSRWLockShared(&take_back_lock);
    const BOOL wrote = WriteFile(handle_of(file), bytes, chunk, &written, nullptr);
    ReleaseSRWLockShared(&take_back_lock);
    if (!wrote) {
      *system_error = last_error();
      return 0;
    }
    if (written == 0) {
      *system_error = ERROR_DISK_FULL;
      return 0;
    }
    bytes += written;
    size -= written;
  }
  return 1;
}

int platform_write_file_at(const PlatformFile& file, uint64_t offset, const void* data,
                           uint64_t size, int* system_error) {
  LARGE_INTEGER place{};
  place.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(handle_of(file), place, nullptr, FILE_BEGIN)) {
    *system_error = last_error();
    return 0;
  }
  return platform_write_file(file, data, size, system_error);
}

int platform_finish_file(PlatformFile* file, int* system_error) {
  // A handle whose close fails is gone all the same: the file is taken
  // back by its name, as on POSIX where no descriptor could be kept.
  file->is_open = false;
  if (!close_watched(handle_of(*file))) {
    *system_error = last_error();
    platform_take_back_file(file);
    return 0;
  }
  return 1;
}

void platform_take_back_file(PlatformFile* file) {
  // Emptied first, so that a file that cannot be deleted keeps nothing of
  // the partial one; then deleted through the handle where it has DELETE
  // access, or else by its name once the handle is closed (this handle
  // shares no deletion with others). A file already closed (a failed close)
  // is emptied and deleted by its name.
  if (file->is_open) {
    file->is_open = false;
    bool marked = false;
    if (file->is_regular) {
      empty_file(handle_of(*file));
      marked = mark_for_deletion(handle_of(*file));
    }
    close_watched(handle_of(*file));
    if (marked) {
      return;
    }
  }
  if (file->is_regular && !file->removal_path.empty()) {
    take_back_by_name(wide_of(file->removal_path), file->device, file->inode);
  }
}

int platform_reserve_file(const PlatformFile& /*file*/, uint64_t /*size*/, int* /*system_error*/) {
  // Not measured on Windows: the file grows as its bytes come, as always.
  return 1;
}

uint32_t platform_write_alignment(const PlatformFile& file) {
  if (!file.is_regular) {
    return 1;
  }
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  return system.dwPageSize > 1 ? system.dwPageSize : 4096;
}

// The console handler runs on a thread of its own, and the take-back's
// lock holds every later write off.
void platform_stop_file_on_ending() {}

void platform_take_back_on_ending() {
  // The lock is never given back: the main thread could otherwise close the
  // file (deleting it) or write on, and end with success before the system
  // ends the process.
  AcquireSRWLockExclusive(&take_back_lock);
  if (file_to_take_back != nullptr) {
    empty_file(file_to_take_back);
    mark_for_deletion(file_to_take_back);
  }
}

const char* platform_error_text(int system_error, char* text, size_t capacity) {
  if (capacity == 0) {
    return "";
  }
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                static_cast<DWORD>(system_error), 0, text,
                                static_cast<DWORD>(capacity), nullptr);
  if (length == 0) {
    std::snprintf(text, capacity, "system error %lu", static_cast<unsigned long>(system_error));
    return text;
  }
  // The system's texts end in a full stop and a line break; the message is
  // one line of ours.
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' ||
                        text[length - 1] == '.' || text[length - 1] == ' ')) {
    --length;
  }
  text[length] = '\0';
  return text;
}
