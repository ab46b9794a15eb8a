// The Windows file layer's promises that can be shown without a console or
// a second user: a second writer is kept out, a reader that shares reading
// only keeps the old file as it was, the header comes last, and a file
// whose write or close failed is taken back (deleted, or emptied where
// another program keeps it from being deleted). And the program's endings:
// an unhandled exception on any thread, in a child process that writes the
// file as the program does, takes the file back and erases the progress
// line, and the process still ends with the exception's code. A plain
// program (no test framework), built for Windows only, so that the cross
// check can run it under wine.
//
// Usage: windows_file_check      (in a scratch directory of its own; exit
//                                 status 1 on a failure)
//        windows_file_check fault KIND | write-after-ending |
//                           take-back-during-a-write
//                                (the child, which the check starts in its
//                                 scratch directory: writes sirene.wav or a
//                                 pipe, then faults or takes the file back
//                                 as an ending does)
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform_endings.hpp"
#include "platform_file.hpp"
#include "platform_terminal.hpp"
#include "platform_thread.hpp"
#include "wave_file.hpp"
#include "wave_file_detail.hpp"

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
// The first part fills the file's first page to its end (44 + 2 x 2,026
// bytes), so that the unreadable samples, whole pages, go to the system
// straight away rather than through the writer's own page.
bool fail_a_write() {
  WaveWriter writer;
  WaveFileError error{};
  const std::vector<int16_t> first_page(2026, 7);
  return writer.open(PATH, 1 << 14, &error) && writer.append(first_page.data(), 2026, &error) &&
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

// The child's statuses when something other than its fault ends it.
constexpr int CHILD_NOT_ENDED = 3;     // the fault came and the process went on
constexpr int CHILD_NOT_SET_UP = 4;    // its file, pipe or thread could not be had
constexpr int CHILD_WROTE_ON = 5;      // a write after an ending's take-back came back
constexpr int CHILD_DID_NOT_WAIT = 6;  // a take-back went ahead of a write under way
constexpr int CHILD_WAITED = 7;        // it waited for the write, as it must

// The columns of the progress line the child has drawn, as far as the
// endings know: they erase it with a carriage return, as many spaces and a
// carriage return again.
constexpr int LINE_COLUMNS = 37;

// The faults, each made as a bug would make it.
int* volatile nowhere = nullptr;
volatile int dividend = 1;
volatile int zero = 0;
volatile int deep = INT_MAX;

void write_nowhere() { *nowhere = 1; }

void divide_by_zero() {
  volatile int quotient = dividend / zero;
  (void)quotient;
}

void illegal_instruction() { __builtin_trap(); }

// Calls itself until the stack runs out: the volatile frame keeps every
// call's stack in use, and the addition after the call keeps it a call.
int overflow_stack(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return depth == 0 ? frame[0] : overflow_stack(depth - 1) + frame[0];
}

void overflow_the_stack() { (void)overflow_stack(deep); }

struct FaultCase {
  const char* kind;
  void (*fault)();
  bool on_helper;  // raised on a thread of platform_start_thread's while the main one writes
  DWORD code;      // the exception's code, which the process must end with
  const char* what;
};

void fault_on_helper(void* fault_case) { static_cast<const FaultCase*>(fault_case)->fault(); }

const FaultCase FAULT_CASES[] = {
    {"access", write_nowhere, false, EXCEPTION_ACCESS_VIOLATION,
     "an access violation on the main thread"},
    {"helper-access", write_nowhere, true, EXCEPTION_ACCESS_VIOLATION,
     "an access violation on a helper thread while the main thread writes"},
    {"helper-illegal", illegal_instruction, true, EXCEPTION_ILLEGAL_INSTRUCTION,
     "an illegal instruction on a helper thread while the main thread writes"},
    {"divide", divide_by_zero, false, EXCEPTION_INT_DIVIDE_BY_ZERO,
     "an integer division by zero on the main thread"},
    {"overflow", overflow_the_stack, false, EXCEPTION_STACK_OVERFLOW,
     "a stack overflow on the main thread"},
    {"helper-overflow", overflow_the_stack, true, EXCEPTION_STACK_OVERFLOW,
     "a stack overflow on a helper thread while the main thread writes"},
};

// The child: the program's endings, part of the file written through the
// same writer, a progress line noted as drawn, and then the fault, raised
// on this thread or on a helper while this one goes on writing. It returns
// only when the fault did not end it.
int fault_while_writing(const char* kind) {
  const FaultCase* chosen = nullptr;
  for (const FaultCase& fault_case : FAULT_CASES) {
    if (std::strcmp(fault_case.kind, kind) == 0) {
      chosen = &fault_case;
    }
  }
  if (chosen == nullptr) {
    return CHILD_NOT_SET_UP;
  }
  platform_prepare_process();
  // No Windows Error Reporting dialog for a check to wait on; the filter
  // and the system's ending are the same without it.
  SetErrorMode(SetErrorMode(0) | SEM_NOGPFAULTERRORBOX);
  WaveWriter writer;
  WaveFileError error{};
  constexpr int64_t WRITES = 20000;
  const auto sample_count = static_cast<int64_t>(SAMPLES.size()) * (WRITES + 1);
  if (!writer.open(PATH, sample_count, &error) ||
      !writer.append(SAMPLES.data(), static_cast<int64_t>(SAMPLES.size()), &error)) {
    return CHILD_NOT_SET_UP;
  }
  platform_note_line_drawn(stderr, LINE_COLUMNS);
  if (!chosen->on_helper) {
    chosen->fault();
    return CHILD_NOT_ENDED;
  }
  PlatformThread helper{};
  if (!platform_start_thread(&helper, fault_on_helper, const_cast<FaultCase*>(chosen),
                             size_t{256} << 10)) {
    return CHILD_NOT_SET_UP;
  }
  for (int64_t i = 0; i < WRITES; ++i) {
    writer.append(SAMPLES.data(), static_cast<int64_t>(SAMPLES.size()), &error);
  }
  platform_join_thread(&helper);
  return CHILD_NOT_ENDED;
}

// The child for the file layer's hold-off: part of the file written, the
// take-back that every ending makes (on this thread, as an exception's
// filter would), and then the writer's next write, which must wait for the
// process to end instead of lengthening the file or going on to finish it.
// It says when it comes to that write (HOLD_OFF_MARK).
constexpr const char* HOLD_OFF_MARK = "taken back; writing on";

int write_after_ending() {
  WaveWriter writer;
  WaveFileError error{};
  if (!writer.open(PATH, 12, &error) || !writer.append(SAMPLES.data(), 6, &error)) {
    return CHILD_NOT_SET_UP;
  }
  platform_take_back_on_ending();
  std::printf("%s\n", HOLD_OFF_MARK);
  std::fflush(stdout);
  writer.append(SAMPLES.data(), 6, &error);
  return CHILD_WROTE_ON;
}

// The child for a write under way as an ending comes: the file is a pipe
// that nobody reads yet, so that the writer's write stays under way. The
// take-back, on another thread as a console event's is, must wait for it
// (a write to an ordinary file would lengthen it again after the emptying)
// and go on once the pipe has been read.
std::atomic<bool> taking_back{false};
std::atomic<bool> taken_back{false};
std::atomic<bool> taken_back_before_reading{false};
HANDLE pipe_server = INVALID_HANDLE_VALUE;
constexpr size_t PIPE_WRITE_BYTES = size_t{16} << 20;  // far more than the pipe holds

void take_back_during_the_write(void* /*unused*/) {
  // Bytes in the pipe: the write has begun, and it is held up by the full
  // pipe until the pipe is read.
  DWORD in_pipe = 0;
  while (PeekNamedPipe(pipe_server, nullptr, 0, nullptr, &in_pipe, nullptr) && in_pipe == 0) {
    Sleep(1);
  }
  taking_back.store(true);
  platform_take_back_on_ending();
  taken_back.store(true);
}

void read_the_pipe_later(void* /*unused*/) {
  while (!taking_back.load()) {
    Sleep(1);
  }
  Sleep(500);  // time enough for a take-back that does not wait to be done
  taken_back_before_reading.store(taken_back.load());
  std::vector<char> piece(size_t{1} << 16);
  DWORD read = 0;
  for (size_t left = PIPE_WRITE_BYTES; left > 0; left -= read) {
    if (!ReadFile(pipe_server, piece.data(), static_cast<DWORD>(piece.size()), &read, nullptr) ||
        read == 0) {
      return;
    }
  }
}

int take_back_during_a_write() {
  char name[64];
  std::snprintf(name, sizeof name, "\\\\.\\pipe\\siren-check-%lu",
                static_cast<unsigned long>(GetCurrentProcessId()));
  pipe_server = CreateNamedPipeA(name, PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 4096,
                                 0, nullptr);
  const HANDLE client =
      CreateFileA(name, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (pipe_server == INVALID_HANDLE_VALUE || client == INVALID_HANDLE_VALUE) {
    return CHILD_NOT_SET_UP;
  }
  PlatformFile file;
  file.handle = reinterpret_cast<intptr_t>(client);
  file.is_open = true;
  PlatformThread taker{};
  PlatformThread reader{};
  if (!platform_start_thread(&taker, take_back_during_the_write, nullptr, size_t{256} << 10) ||
      !platform_start_thread(&reader, read_the_pipe_later, nullptr, size_t{256} << 10)) {
    return CHILD_NOT_SET_UP;
  }
  const std::vector<char> bytes(PIPE_WRITE_BYTES, 'x');
  int system_error = 0;
  const bool wrote = platform_write_file(file, bytes.data(), bytes.size(), &system_error) != 0;
  platform_join_thread(&reader);
  platform_join_thread(&taker);
  if (!wrote) {
    return CHILD_NOT_SET_UP;
  }
  return taken_back_before_reading.load() ? CHILD_DID_NOT_WAIT : CHILD_WAITED;
}

// Wine (8.0 at least) cannot deliver the exception of a stack overflow: the
// exception's own frame does not fit in what it leaves of the stack, and it
// ends the thread before any handler runs, whatever the thread's stack
// guarantee. Windows keeps that guarantee back for the handlers.
bool under_wine() {
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

struct ChildEnding {
  bool ended = false;  // within the time allowed
  DWORD status = 0;
  std::string output;  // its standard output and error
};

std::string contents_of(const char* path) {
  std::string text;
  std::FILE* file = std::fopen(path, "rb");
  if (file != nullptr) {
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
      text.push_back(static_cast<char>(c));
    }
    std::fclose(file);
  }
  return text;
}

// Runs this program as the child with the arguments given, in the current
// directory, with its output in a file, and waits for its end, at most a
// minute; or, given a mark, until the child has written the mark and then a
// second more. A child that has not ended by then is stopped.
ChildEnding run_child(const char* arguments, const char* mark = nullptr) {
  ChildEnding ending;
  wchar_t self[MAX_PATH];
  if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) {
    return ending;
  }
  constexpr const char* OUTPUT = "child_output.txt";
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  const HANDLE output = CreateFileA(OUTPUT, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inherited, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (output == INVALID_HANDLE_VALUE) {
    return ending;
  }
  std::wstring command = L"\"" + std::wstring(self) + L"\" ";
  for (const char* c = arguments; *c != '\0'; ++c) {
    command += static_cast<wchar_t>(*c);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = output;
  startup.hStdError = output;
  PROCESS_INFORMATION process{};
  const bool started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &process) != 0;
  CloseHandle(output);
  if (!started) {
    return ending;
  }
  CloseHandle(process.hThread);
  constexpr DWORD LOOK_MS = 50;
  for (DWORD waited = 0; waited < 60000 && !ending.ended; waited += LOOK_MS) {
    if (mark != nullptr && contents_of(OUTPUT).find(mark) != std::string::npos) {
      ending.ended = WaitForSingleObject(process.hProcess, 1000) == WAIT_OBJECT_0;
      break;
    }
    ending.ended = WaitForSingleObject(process.hProcess, LOOK_MS) == WAIT_OBJECT_0;
  }
  if (!ending.ended) {
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  GetExitCodeProcess(process.hProcess, &ending.status);
  CloseHandle(process.hProcess);
  ending.output = contents_of(OUTPUT);
  DeleteFileA(OUTPUT);
  return ending;
}

void check_fault_endings() {
  const std::string erasure = "\r" + std::string(LINE_COLUMNS, ' ') + "\r";
  for (const FaultCase& fault_case : FAULT_CASES) {
    if (fault_case.code == EXCEPTION_STACK_OVERFLOW && under_wine()) {
      std::printf("skipped under wine, which ends the thread before any handler runs: %s\n",
                  fault_case.what);
      continue;
    }
    write_old_file();
    const std::string arguments = std::string("fault ") + fault_case.kind;
    const ChildEnding ending = run_child(arguments.c_str());
    const bool left_nothing = !exists();
    remove_file();
    const bool line_erased = ending.output.find(erasure) != std::string::npos;
    char what[400];
    std::snprintf(what, sizeof what,
                  "%s takes the file back, erases the line and ends the process with %08lx "
                  "(seen: %s with %08lx, %s, %s)",
                  fault_case.what, static_cast<unsigned long>(fault_case.code),
                  ending.ended ? "ended" : "hung and stopped",
                  static_cast<unsigned long>(ending.status),
                  left_nothing ? "no file left" : "a file left",
                  line_erased ? "line erased" : "line not erased");
    check(ending.ended && ending.status == fault_case.code && left_nothing && line_erased, what);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "fault") == 0) {
    return fault_while_writing(argv[2]);
  }
  if (argc == 2 && std::strcmp(argv[1], "write-after-ending") == 0) {
    return write_after_ending();
  }
  if (argc == 2 && std::strcmp(argv[1], "take-back-during-a-write") == 0) {
    return take_back_during_a_write();
  }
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
    check(detail::save_wave_file(PATH, SAMPLES.data(), 6, &error) == 1 &&
              contents() == complete_file(),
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
    // 5,000 samples: 10,044 bytes, two whole pages of 4 KiB written before
    // the finish and the rest waiting for it.
    std::vector<int16_t> samples(5000);
    for (size_t i = 0; i < samples.size(); ++i) {
      samples[i] = static_cast<int16_t>(i * 31 + 1);
    }
    const WaveHeader header = build_wave_header(static_cast<int64_t>(samples.size()));
    std::vector<char> complete(header.begin(), header.end());
    for (const int16_t sample : samples) {
      const auto value = static_cast<uint16_t>(sample);
      complete.push_back(static_cast<char>(value & 0xFF));
      complete.push_back(static_cast<char>(value >> 8));
    }
    WaveWriter writer;
    WaveFileError error{};
    const bool written =
        writer.open(PATH, 5000, &error) && writer.append(samples.data(), 5000, &error);
    const std::vector<char> unfinished = contents_while_written();
    check(written && unfinished.size() == 8192 &&
              std::vector<char>(unfinished.begin(), unfinished.begin() + 44) ==
                  std::vector<char>(44, '\0') &&
              std::equal(unfinished.begin() + 44, unfinished.end(), complete.begin() + 44),
          "until it is finished, the file has zeros where the header goes and whole pages");
    check(writer.finish(&error) == 1 && contents() == complete,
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
    const std::vector<int16_t> first_page(2026, 7);  // as in fail_a_write
    const bool opened = writer.open(PATH, 1 << 14, &error) == 1 &&
                        writer.append(first_page.data(), 2026, &error) == 1;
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
  {
    write_old_file();
    const ChildEnding ending = run_child("write-after-ending", HOLD_OFF_MARK);
    check(!ending.ended && ending.output.find(HOLD_OFF_MARK) != std::string::npos && !exists(),
          "after an ending's take-back the writer's next write never comes back, and the file "
          "is gone once the process ends");
    remove_file();
  }
  {
    const ChildEnding ending = run_child("take-back-during-a-write");
    check(ending.ended && ending.status == CHILD_WAITED,
          "an ending's take-back on another thread waits for a write under way");
  }
  check_fault_endings();

  SetCurrentDirectoryA(scratch);
  RemoveDirectoryA(directory);
  std::printf("windows_file_check: %d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
