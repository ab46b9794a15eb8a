// Helpers for the tests: scratch directories, running the built program, and
// the siren computed the plainest possible way as an independent check.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "siren.hpp"
#include "synthesis.hpp"

namespace siren_test {

// The vector levels this machine runs, for tests that run on each of them,
// and a test name for each.
std::vector<SynthesisLevel> vector_levels();
struct LevelName {
  std::string operator()(const testing::TestParamInfo<SynthesisLevel>& info) const {
    return synthesis_level_name(info.param);
  }
};

// A fresh empty directory, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Lowers this process's file size limit for the lifetime of the object, so
// that a write past it fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  uint64_t saved_current_ = 0;
  uint64_t saved_maximum_ = 0;
  void (*saved_handler_)(int) = nullptr;
};

std::vector<uint8_t> read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

// Resource limits for the child process; 0 leaves a limit as it is.
struct ChildLimits {
  uint64_t address_space_bytes = 0;
  uint64_t file_size_bytes = 0;
  uint64_t stack_bytes = 0;
  int ignored_signal = 0;   // a signal the child starts out ignoring, if any
  bool core_dumps = false;  // whether a signal that dumps core may (in the working directory)
  // Processors the child may run on, as taskset would give them: the first
  // so many of this process's (all where it has fewer); 0 leaves them all.
  int processors = 0;
  // Runs the program as an ordinary user: where the tests run as root,
  // whom permissions do not stop, as ORDINARY_USER_ID, so the working
  // directory must let that user in.
  bool ordinary_user = false;
  // The program can start no thread (a process limit of one), so it runs
  // without a helper. Implies ordinary_user: root is exempt from the limit.
  bool no_threads = false;
  // Standard output is a pipe whose reader has gone.
  bool output_to_closed_pipe = false;
};

// The user an ordinary_user run has when the tests run as root: nobody.
inline constexpr unsigned ORDINARY_USER_ID = 65534;

// Variables set in the child's environment, "NAME=value", over this
// process's own.
using Environment = std::vector<std::string>;

struct ProgramResult {
  int exit_status = -1;  // -1 when the program did not exit normally
  int end_signal = 0;    // the signal that ended it, if one did
  bool dumped_core = false;
  std::string standard_output;
  std::string standard_error;
};

// The built siren program running in the background, started with the
// signal dispositions a shell gives a program.
class RunningSiren {
 public:
  RunningSiren(const std::filesystem::path& work_dir, const std::vector<std::string>& args,
               const ChildLimits& limits = {}, const Environment& environment = {});
  ~RunningSiren();
  RunningSiren(const RunningSiren&) = delete;
  RunningSiren& operator=(const RunningSiren&) = delete;

  // Sends it a signal.
  void signal(int signal_number) const;
  // Its threads now, as the system counts them (0 once it has ended).
  int thread_count() const;
  // The system's ids of its threads other than the first (the main one).
  std::vector<int> other_thread_ids() const;
  // Sends a signal to one of its threads alone, as a debugger can.
  void signal_thread(int thread_id, int signal_number) const;
  // Waits for it to end.
  ProgramResult wait();
  // Waits for it to end within the time; where it has not, kills it and
  // says so in *hung (a hang then fails the test rather than stalling it).
  ProgramResult wait_at_most(std::chrono::milliseconds limit, bool* hung);

 private:
  ScratchDir capture_;
  int pid_ = -1;
};

// Runs the built siren program with the arguments, in working directory
// work_dir, and waits for it.
ProgramResult run_siren(const std::filesystem::path& work_dir, const std::vector<std::string>& args,
                        const ChildLimits& limits = {}, const Environment& environment = {});

// Where the program's standard output and standard error both go.
enum class ProgramOutput { TERMINAL, PIPE };

struct WatchedRun {
  bool started = false;  // false: no pseudo-terminal to be had
  int exit_status = -1;  // -1 when the program did not exit normally
  int end_signal = 0;    // the signal that ended it, if one did
  std::string output;    // standard output and standard error, as they came
};

struct WatchOptions {
  uint64_t file_size_limit = 0;  // 0 for none
  // Processors the program may run on, as for ChildLimits; 0 leaves them
  // all.
  int processors = 0;
  // The pseudo-terminal's width in columns; 0 leaves it as a new one is
  // (no width told).
  int columns = 0;
  // Where not null: once this text has come from the program, Ctrl+C is
  // typed on the pseudo-terminal, which is then the run's controlling
  // terminal, so that it sends the program SIGINT as a shell's terminal
  // would.
  const char* interrupt_after = nullptr;
};

// Runs the built program in work_dir with standard output and standard
// error both on a new pseudo-terminal or both into one pipe, and reads all
// that comes there until it ends.
WatchedRun run_siren_watched(const std::filesystem::path& work_dir,
                             const std::vector<std::string>& args, ProgramOutput output,
                             const Environment& environment = {}, const WatchOptions& options = {});

// sirene.wav as a named pipe that this process reads on a thread of its
// own: a run into it lasts as long as the reader makes it, however fast the
// machine, without more samples computed. The reader takes at most
// bytes_per_second (0: as fast as they come), and where stop_at is not 0
// it stops once it has that many bytes, until it is told to go on: the
// writer then waits, mid-run.
class FifoReader {
 public:
  // Makes the pipe at path (the directory must exist) and starts reading
  // once a writer opens it.
  explicit FifoReader(const std::filesystem::path& path, uint64_t bytes_per_second = 0,
                      uint64_t stop_at = 0);
  ~FifoReader();
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

  bool made() const { return made_; }
  // Waits, for up to ten seconds, until the reader has stopped at stop_at
  // bytes; false where the writer closed its end, or nothing came, first.
  bool wait_stopped();
  // Reads on after a stop.
  void go_on();
  // Once the writer has ended: every byte that came, read to the pipe's
  // end (where no writer ever came, nothing).
  std::vector<uint8_t> finish();

 private:
  void read_all(uint64_t bytes_per_second, uint64_t stop_at);

  std::filesystem::path path_;
  bool made_ = false;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<uint8_t> bytes_;
  bool stopped_ = false;
  bool go_on_ = false;
  bool ended_ = false;
  std::thread reader_;
};

// Whether the file holds exactly the run of the settings, as the plain
// definition (one platform sine a sample) gives it, whatever level the
// program ran at; compared a piece at a time, so that no test needs the
// whole run in memory.
bool holds_the_run(const std::filesystem::path& path, const SirenSettings& settings);

// What a terminal shows after the text is written to it, line by line:
// a carriage return goes back to the line's start, a line feed to a new
// line, and trailing spaces do not show.
std::vector<std::string> screen_of(const std::string& text);

// The file bytes expected for a run: header, then samples little-endian.
std::vector<uint8_t> expected_file_bytes(const std::vector<int16_t>& samples);

// The siren computed plainly from its definition: i mod cycle, the triangle
// through an absolute value, each step its own rounding. Calls
// visit(index, phase) with the phase before each sample.
template <typename Visit>
void for_each_reference_phase(const SirenSettings& settings, int64_t sample_count, Visit visit) {
  const int64_t cycle = int64_t{settings.period_seconds} * 44100;
  const int64_t half = cycle / 2;
  const double slope = static_cast<double>(int64_t{settings.high_hz} - int64_t{settings.low_hz}) /
                       static_cast<double>(half);
  const double step = 2.0 * 3.14159265 / 44100.0;
  double phase = 0.0;
  for (int64_t i = 0; i < sample_count; ++i) {
    visit(i, phase);
    const int64_t t = half - std::abs(half - i % cycle);
    const double frequency = static_cast<double>(t) * slope + static_cast<double>(settings.low_hz);
    phase = phase + frequency * step;
  }
}

inline int16_t reference_sample(double phase) {
  return static_cast<int16_t>(static_cast<int32_t>(std::sin(phase) * 32000.0));
}

std::vector<int16_t> reference_siren(const SirenSettings& settings);

// The whole run, computed by a source of samples (PlainSiren,
// SirenSynthesis) in pieces of the given length.
template <typename Source>
std::vector<int16_t> run_in_pieces(const SirenSettings& settings, int64_t piece) {
  Source source(settings);
  std::vector<int16_t> samples(static_cast<size_t>(settings.period_seconds) * 441000);
  const auto total = static_cast<int64_t>(samples.size());
  for (int64_t start = 0; start < total; start += piece) {
    source.next(samples.data() + start, std::min(piece, total - start));
  }
  return samples;
}

}  // namespace siren_test
