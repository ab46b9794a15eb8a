// The Windows file layer's promises that can be shown without a console or
// a second user: a second writer is kept out, a reader that shares reading
// only keeps the old file as it was, the header comes last, and a file
// whose write or close failed is taken back (deleted, or emptied where
// another program keeps it from being deleted). A plain program (no test framework), built for
// Windows only, so that the cross check can run it under wine.
//
// Usage: windows_file_check      (in a scratch directory of its own; exit
//                                 status 1 on a failure)
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform_file.hpp"
#include "wave_file.hpp"

namespace {

int failures = 0;

void check(bool holds, const char* what) {
  std::printf("%s: %s\n", holds ? "ok" : "FAILED", what);
  if (!holds) {
    ++failures;
  }
}

constexpr const char* PATH = "sirene.wav";
const std::vector<char> OLD = {'o', 'l', 'd'};
const std::vector<int16_t> SAMPLES = {0, 1, -1, 32000, -32000, 0x1234};

bool exists() { return GetFileAttributesA(PATH) != INVALID_FILE_ATTRIBUTES; }

std::vector<char> contents() {
  std::vector<char> bytes;
  std::FILE* file = std::fopen(PATH, "rb");
  if (file != nullptr) {
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
      bytes.push_back(static_cast<char>(c));
    }
    std::fclose(file);
  }
  return bytes;
}

// The file's bytes while a writer has it open: read through a handle that
// shares all the writer's access, deletion included, as fopen's does not.
std::vector<char> contents_while_written() {
  std::vector<char> bytes;
  const HANDLE file =
      CreateFileA(PATH, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return bytes;
  }
  char piece[4096];
  DWORD read = 0;
  while (ReadFile(file, piece, sizeof piece, &read, nullptr) && read > 0) {
    bytes.insert(bytes.end(), piece, piece + read);
  }
  CloseHandle(file);
  return bytes;
}

void write_old_file() {
  std::FILE* file = std::fopen(PATH, "wb");
  std::fwrite(OLD.data(), 1, OLD.size(), file);
  std::fclose(file);
}

void remove_file() { DeleteFileA(PATH); }

std::vector<char> complete_file() {
  const WaveHeader header = build_wave_header(static_cast<int64_t>(SAMPLES.size()));
  std::vector<char> bytes(header.begin(), header.end());
  for (const int16_t sample : SAMPLES) {
    const auto value = static_cast<uint16_t>(sample);
    bytes.push_back(static_cast<char>(value & 0xFFu));
    bytes.push_back(static_cast<char>(value >> 8));
  }
  return bytes;
}

// Another program's handle on the file, sharing what it is told to.
HANDLE open_as_reader(DWORD share) {
  return CreateFileA(PATH, GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

// Samples that cannot be read, so that writing them fails for real
// (ERROR_NOACCESS).
const int16_t* unreadable_samples() {
  static void* const page = VirtualAlloc(nullptr, 65536, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
  return static_cast<const int16_t*>(page);
}

// Opens a writer on the file, writes part of it, then has a write fail.
bool fail_a_write() {
  WaveWriter writer;
  WaveFileError error{};
  return writer.open(PATH, 1 << 14, &error) && writer.append(SAMPLES.data(), 6, &error) &&
         writer.append(unreadable_samples(), 1 << 13, &error) == 0;
}

// Opens the file through the platform layer, writes some of it, and then
// closes its handle behind the layer's back, so that the layer's own close
// fails (an invalid handle) as a close whose flush fails would.
bool fail_a_close() {
  PlatformFile file;
  int system_error = 0;
  if (!platform_create_file(PATH, &file, &system_error) ||
      !platform_write_file(file, SAMPLES.data(), 12, &system_error)) {
    return false;
  }
  CloseHandle(reinterpret_cast<HANDLE>(file.handle));
  return platform_finish_file(&file, &system_error) == 0 && system_error == ERROR_INVALID_HANDLE;
}

}  // namespace

int main() {
  char scratch[MAX_PATH];
  char directory[MAX_PATH];
  if (GetTempPathA(MAX_PATH, scratch) == 0 || GetTempFileNameA(scratch, "sir", 0, directory) == 0 ||
      !DeleteFileA(directory) || !CreateDirectoryA(directory, nullptr) ||
      !SetCurrentDirectoryA(directory)) {
    std::printf("FAILED: no scratch directory\n");
    return 1;
  }

  {
    WaveFileError error{};
    check(save_wave_file(PATH, SAMPLES.data(), 6, &error) == 1 && contents() == complete_file(),
          "a file written whole holds the header and the samples");
    remove_file();
  }
  {
    write_old_file();
    WaveWriter first;
    WaveWriter second;
    WaveFileError error{};
    const bool first_opened = first.open(PATH, 6, &error) == 1;
    const bool second_opened = second.open(PATH, 1, &error) == 1;
    check(first_opened && !second_opened && error.system_error == ERROR_SHARING_VIOLATION,
          "a second writer is refused with a sharing violation");
    check(first_opened && first.append(SAMPLES.data(), 6, &error) == 1 &&
              first.finish(&error) == 1 && contents() == complete_file(),
          "the first writer's file is complete");
    remove_file();
  }
  {
    write_old_file();
    const HANDLE reader = open_as_reader(FILE_SHARE_READ);
    WaveWriter writer;
    WaveFileError error{};
    check(reader != INVALID_HANDLE_VALUE && writer.open(PATH, 6, &error) == 0 &&
              error.system_error == ERROR_SHARING_VIOLATION,
          "a reader that shares reading only keeps the writer out");
    CloseHandle(reader);
    check(contents() == OLD, "and the old file is as it was");
    remove_file();
  }
  {
    WaveWriter writer;
    WaveFileError error{};
    const bool written = writer.open(PATH, 6, &error) && writer.append(SAMPLES.data(), 6, &error);
    const std::vector<char> unfinished = contents_while_written();
    check(written && unfinished.size() == complete_file().size() &&
              std::vector<char>(unfinished.begin(), unfinished.begin() + 44) ==
                  std::vector<char>(44, '\0'),
          "until it is finished, the file has zeros where the header goes");
    check(writer.finish(&error) == 1 && contents() == complete_file(),
          "and the header once it is finished");
    remove_file();
  }
  {
    write_old_file();
    check(fail_a_write() && !exists(), "a file whose write failed is deleted");
  }
  {
    write_old_file();
    check(fail_a_close() && !exists(), "a file whose close failed is deleted by its name");
  }
  {
    write_old_file();
    const HANDLE reader = open_as_reader(FILE_SHARE_READ | FILE_SHARE_WRITE);
    check(reader != INVALID_HANDLE_VALUE && fail_a_close() && exists() && contents().empty(),
          "a file whose close failed, kept from deletion by a reader, is emptied instead");
    CloseHandle(reader);
    remove_file();
  }
  {
    write_old_file();
    const HANDLE reader = open_as_reader(FILE_SHARE_READ | FILE_SHARE_WRITE);
    check(reader != INVALID_HANDLE_VALUE && fail_a_write(),
          "a reader that shares writing but not deletion lets the writer in");
    check(exists() && contents().empty(),
          "and keeps the file from deletion, which leaves it empty instead");
    CloseHandle(reader);
    check(exists() && contents().empty(), "still empty once the reader has gone");
    remove_file();
  }
  {
    // The writer has no DELETE access (the reader would not share it), but
    // the reader is gone by the time the write fails: the file is deleted
    // by its name.
    write_old_file();
    const HANDLE reader = open_as_reader(FILE_SHARE_READ | FILE_SHARE_WRITE);
    WaveWriter writer;
    WaveFileError error{};
    const bool opened = writer.open(PATH, 1 << 14, &error) == 1;
    CloseHandle(reader);
    check(opened && writer.append(unreadable_samples(), 1 << 13, &error) == 0 && !exists(),
          "without DELETE access a failed file is deleted by its name");
  }
  {
    write_old_file();
    const HANDLE reader = open_as_reader(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    const bool failed = fail_a_write();
    CloseHandle(reader);
    check(reader != INVALID_HANDLE_VALUE && failed && !exists(),
          "a reader that shares deletion does not keep a failed file");
  }

  SetCurrentDirectoryA(scratch);
  RemoveDirectoryA(directory);
  std::printf("windows_file_check: %d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
