// The file layer over Win32: the create in its steps (open, which claims
// the file by its share mode, and truncate), write, and the two endings,
// finish and take back (see platform_file.hpp).
#include "platform_file.hpp"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <vector>

namespace {

// WriteFile takes a 32-bit count; 1 GiB per call stays well inside it.
constexpr uint64_t MAX_WRITE_CHUNK = uint64_t{1} << 30;

// The page size where the system tells none: 4 KiB, the smallest page there
// is, on whose boundaries every larger one begins and ends too.
constexpr uint32_t FALLBACK_PAGE_BYTES = 4096;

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
// at a time). An ending may come at any moment on any thread: a console
// event on a thread of the system's, an unhandled exception on the thread
// that raised it, the writer's own among them. So what an ending shares
// with the calls below is atomic: it never waits on a lock that its own
// thread might hold.
std::atomic<HANDLE> file_to_take_back{nullptr};
// Whether an ending has begun, and the thread whose call of this layer is
// under way, if any (0: none; no thread has that identifier). The file has
// one writer, so its calls come from one thread at a time.
std::atomic<bool> ending_begun{false};
std::atomic<DWORD> thread_in_call{0};
static_assert(std::atomic<HANDLE>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
                  std::atomic<DWORD>::is_always_lock_free,
              "the endings share these with the calls");

// A call that reaches the file. An ending lets one that is under way finish
// before it empties the file (a write would otherwise lengthen it again);
// once an ending has begun, no call reaches the file: the calling thread
// waits for the process to end, so that it cannot close the file (deleting
// it), write on, or end with success before the system ends the process.
class FileCall {
 public:
  FileCall() {
    thread_in_call.store(GetCurrentThreadId());
    if (ending_begun.load()) {
      thread_in_call.store(0);
      for (;;) {
        Sleep(INFINITE);
      }
    }
  }
  ~FileCall() { thread_in_call.store(0); }
  FileCall(const FileCall&) = delete;
  FileCall& operator=(const FileCall&) = delete;
};

// Stops watching the file and closes its handle, so that an ending never
// deals with a closed handle.
BOOL close_watched(HANDLE handle) {
  const FileCall call;
  HANDLE watched = handle;
  file_to_take_back.compare_exchange_strong(watched, nullptr);
  return CloseHandle(handle);
}

// Sets *created when this open made the file: with OPEN_ALWAYS, a
// successful open says ERROR_ALREADY_EXISTS where the file was there.
HANDLE open_for_writing(const char* path, DWORD access, bool* created) {
  // OPEN_ALWAYS: an existing file is not truncated yet (see truncate_file).
  // Sharing reading only claims the file: a second writer is refused.
  const HANDLE handle = CreateFileA(path, access, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  *created = handle != INVALID_HANDLE_VALUE && GetLastError() != ERROR_ALREADY_EXISTS;
  return handle;
}

// The create's first step, open, which claims the file too, by its share
// mode. DELETE access lets a file that is not completed be deleted through
// its handle. Where it is not granted, or another program has the file open
// without sharing deletion, the file is opened without it, as a plain write
// would be. INVALID_HANDLE_VALUE, with *system_error, where it cannot be
// opened. A second writer gets the sharing violation's own error, not
// FILE_CLAIMED_ERROR: the same violation comes from any program that has
// the file open for writing, or for reading without sharing writing, and
// the error cannot tell another siren from those.
HANDLE open_file(const char* path, int* system_error, bool* created) {
  HANDLE handle = open_for_writing(path, GENERIC_WRITE | DELETE, created);
  if (handle == INVALID_HANDLE_VALUE &&
      (GetLastError() == ERROR_ACCESS_DENIED || GetLastError() == ERROR_SHARING_VIOLATION)) {
    handle = open_for_writing(path, GENERIC_WRITE, created);
  }
  if (handle == INVALID_HANDLE_VALUE) {
    *system_error = last_error();
  }
  return handle;
}

// The create's last step, truncate, for a file on disk: armed first, then
// truncated, in one call of the layer, so that an ending finds the file
// either as it was or armed. One that cannot be truncated is closed, with
// nothing written to it; where this open created it, it is deleted too
// (through its handle, or else by its name), as on POSIX, so that no empty
// new file stays behind.
int truncate_file(PlatformFile* file, bool created, int* system_error) {
  if (!file->is_regular) {
    return 1;
  }
  const HANDLE handle = handle_of(*file);
  const FileCall call;
  file_to_take_back.store(handle);
  if (!empty_file(handle)) {
    *system_error = last_error();
    const bool marked = created && mark_for_deletion(handle);
    file_to_take_back.store(nullptr);
    CloseHandle(handle);
    file->is_open = false;
    if (created && !marked && !file->removal_path.empty()) {
      take_back_by_name(wide_of(file->removal_path), file->device, file->inode);
    }
    return 0;
  }
  return 1;
}

}  // namespace

int platform_create_file(const char* path, PlatformFile* file, int* system_error) {
  bool created = false;
  const HANDLE handle = open_file(path, system_error, &created);
  if (handle == INVALID_HANDLE_VALUE) {
    return 0;
  }
  file->handle = reinterpret_cast<intptr_t>(handle);
  file->is_open = true;
  file->is_regular = GetFileType(handle) == FILE_TYPE_DISK;
  file->removal_path.clear();
  if (file->is_regular && identity_of(handle, &file->device, &file->inode)) {
    file->removal_path = utf8_of(final_path_of(handle));
  }
  return truncate_file(file, created, system_error);
}

int platform_write_file(const PlatformFile& file, const void* data, uint64_t size,
                        int* system_error) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const auto chunk = static_cast<DWORD>(size < MAX_WRITE_CHUNK ? size : MAX_WRITE_CHUNK);
    DWORD written = 0;
    BOOL wrote = FALSE;
    {
      const FileCall call;
      wrote = WriteFile(handle_of(file), bytes, chunk, &written, nullptr);
    }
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
  // back by its name.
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

int platform_write_file_pair(const PlatformFile& file, const void* first, uint64_t first_size,
                             const void* second, uint64_t second_size, int* system_error) {
  // WriteFile takes one buffer: two writes.
  return platform_write_file(file, first, first_size, system_error) &&
         platform_write_file(file, second, second_size, system_error);
}

int platform_reserve_file(const PlatformFile& /*file*/, uint64_t /*size*/, int* /*system_error*/) {
  // Nothing is reserved here: the file grows as its bytes come.
  return 1;
}

uint32_t platform_write_alignment(const PlatformFile& file) {
  if (!file.is_regular) {
    return 1;
  }
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  return system.dwPageSize > 1 ? system.dwPageSize : FALLBACK_PAGE_BYTES;
}

// Nothing to do before the take-back here: it stops the file itself, and
// a call under way on the ending's own thread is not waited for.
void platform_stop_file_on_ending() {}

void platform_take_back_on_ending() {
  // From here on no call reaches the file; one under way on another thread
  // is let finish first. One under way on this thread (an exception raised
  // inside it) never will, and is not waited for.
  ending_begun.store(true);
  const DWORD self = GetCurrentThreadId();
  for (DWORD in_call = thread_in_call.load(); in_call != 0 && in_call != self;
       in_call = thread_in_call.load()) {
    SwitchToThread();
  }
  const HANDLE handle = file_to_take_back.load();
  if (handle != nullptr) {
    empty_file(handle);
    mark_for_deletion(handle);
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
